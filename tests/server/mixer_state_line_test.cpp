// The mixer-state line: its number forms, the voice labels, the whole line for
// a mixer set up over the wire, and its cadence on the level thread's monitor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/mixer_state_line.h"
#include "engine/server/persona_shadow.h"
#include "engine/server/request_dispatch.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace mixer_state_line_test {

namespace {
// The exact text the wire test must reproduce for seven channels, twelve strips and six buses,
// without the prefix the monitor puts in front. A route at 0 dB prints bare, so ch0 shows strip 0
// as 0 and strip 6 as 6@-6.0, and a zero offset is left out. The digits 010000 stand for buses 0
// to 5, with bus 1 alone still aligned.
const std::string kExample =
    "mixer state: ch0->[0,6@-6.0] vol=0.0 mute=0 solo=0 mono=0 persona=off | ch1->[] vol=-6.0 mute=1 solo=0 mono=1 "
    "offset_ms=20 persona=ai:speaker3 | ch2->[] vol=0.0 mute=0 solo=0 mono=0 persona=off | ch3->[] vol=0.0 mute=0 "
    "solo=0 mono=0 persona=off | ch4->[] vol=0.0 mute=0 solo=0 mono=0 persona=off | ch5->[] vol=0.0 mute=0 solo=0 "
    "mono=0 persona=off | ch6->[] vol=0.0 mute=0 solo=0 mono=0 persona=off | out strip0=0.0 strip1=0.0 "
    "strip2=-inf/muted strip3=0.0 strip4=0.0 strip5=0.0 strip6=0.0 strip7=0.0 strip8=0.0 strip9=0.0 strip10=0.0 "
    "strip11=0.0 | align master=0 buses=010000";
}  // namespace

// The level is 20 times the base-10 logarithm of the linear value, taken to the nearest half
// decibel. For 0.9 that is -0.92, so the text is -1.0; for 0.99 it is -0.09, which rounds to zero
// from below and must still print without a sign. Zero, negative, infinite and NaN inputs share
// the text -inf, while 1e-300 shows that a tiny positive value meets no floor.
TEST(MixerStateLine, DecibelTextRoundsToHalfDecibelsAndNeverShowsMinusZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double linear;
        const char* text;
    } cases[] = {{1.0, "0.0"},    {0.5, "-6.0"},      {0.9, "-1.0"},   {0.99, "0.0"},   {0.995, "0.0"},
                 {3.981072, "12.0"}, {1.0593, "0.5"}, {0.0, "-inf"},   {-0.5, "-inf"}, {inf, "-inf"},
                 {std::nan(""), "-inf"}, {1e-300, "-6000.0"}};
    for (const auto& c : cases) EXPECT_EQ(decibelText(c.linear), c.text) << c.linear;
}

TEST(MixerStateLine, FormattersCutAt511CharactersAndGiveNothingForAnEmptyResult) {
    // 2.25 is exact in binary, so this is a true tie, and the expected digit is the even one.
    EXPECT_EQ(formatDouble("%.1f", 2.25), "2.2");
    EXPECT_EQ(formatInt64("%lld", -15), "-15");
    EXPECT_EQ(formatInt64("", 3), "");
    // A width of 600 pads the number past the cut, so a size of 511 proves that long output is
    // shortened, not dropped.
    EXPECT_EQ(formatDouble("%600.1f", 1.0).size(), 511u);
}

// The second flag picks the rule. While it is false the speaker number makes the label, even when
// an id such as deep is present; once it is true the id is looked up in the catalog, letter case
// included, so Deep and an empty id both fall back to custom.
TEST(MixerStateLine, PersonaLabelsNameTheVoiceOnlyWhenTheCatalogHasIt) {
    VoiceCatalog catalog(2);
    catalog[0].id = "whisper";
    catalog[1].id = "deep";
    const struct {
        PersonaShadow entry;
        const char* label;
    } cases[] = {
        {{true, false, "", 3, ""}, "ai:speaker3"},      {{true, false, "deep", 0, ""}, "ai:speaker0"},
        {{true, false, "", -2, ""}, "ai:speaker-2"},    {{true, true, "deep", 0, ""}, "deep"},
        {{true, true, "Deep", 0, ""}, "custom"},        {{true, true, "", 0, ""}, "custom"},
    };
    for (const auto& c : cases) EXPECT_EQ(personaVoiceLabel(c.entry, catalog), c.label) << c.entry.dspVoiceId;
}

TEST(MixerStateLine, TheRecordIsWrittenChannelByChannelWithinItsCounts) {
    auto r = std::make_unique<MixerStateRecord>();
    r->channelCount = 2;
    r->stripCount = 3;
    r->busCount = 20;  // more than there are slots: cut to them
    r->channelVolume[0] = 0.0f;
    r->channelVolume[1] = 0.99f;
    r->routeEnabled[0][2] = true;
    r->routeGain[0][2] = 0.0f;
    r->routeEnabled[1][0] = r->routeEnabled[1][1] = true;
    r->routeGain[1][0] = 1.0f;
    r->routeGain[1][1] = 2.0f;
    r->routeEnabled[1][5] = true;  // beyond the strips in use
    r->channelOffsetMs[0] = -15;
    r->channelSoloed[1] = true;
    r->personaOn[0] = true;  // on, without a label
    r->personaOn[1] = true;
    r->voiceLabel[1] = "deep";
    r->outputVolume[0] = 1.0f;
    r->outputVolume[1] = 0.5f;
    // The strip's volume is still the zero that make_unique gave it, hence -inf before /muted: a
    // mute adds a suffix and does not replace the level.
    r->outputMuted[2] = true;
    r->channelAlign = true;
    r->busAlign[15] = true;
    EXPECT_EQ(formatMixerStateLine(*r),
              "mixer state: ch0->[2@-inf] vol=-inf mute=0 solo=0 mono=0 offset_ms=-15 persona=on | ch1->[0,1@6.0] "
              "vol=0.0 mute=0 solo=1 mono=0 persona=deep | out strip0=0.0 strip1=-6.0 strip2=-inf/muted | align "
              "master=1 buses=0000000000000001");
    // A negative count has to act like zero: the section words stay with nothing listed, and
    // master still reads 1 because channelAlign is left set.
    r->channelCount = -1;
    r->stripCount = 0;
    r->busCount = 0;
    EXPECT_EQ(formatMixerStateLine(*r), "mixer state: | out | align master=1 buses=");
}

namespace {
// A real engine (never started) behind a server whose requests the test hands
// over in-process, and whose monitor runs on the manual clock.
class MixerStateOverTheWire : public testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices"})", "", engine.get());
        server->clients = {client};
        server->diagnosticOutput.sink = [this](bool, const std::string& line) { lines.push_back(line); };
    }
    // The server holds a bare pointer to the engine and its sink writes into this fixture, so it
    // goes first, then the engine, then the driver memory.
    void TearDown() override {
        server.reset();
        engine.reset();
        releaseDriverSharedMemory();
    }
    void send(const std::vector<std::string>& requests) {
        testing::internal::CaptureStdout();
        for (const std::string& request : requests) handleRequestText(*server, client, request);
        testing::internal::GetCapturedStdout();
    }
    // One monitor tick `ms` after the previous one.
    std::vector<std::string> tickAfter(int64_t ms) {
        TestClock::advanceMs(ms);
        server->monitorTick("", "", 0);
        // Hands over this tick's lines and leaves the list empty, so that the next tick cannot
        // count them again.
        return std::exchange(lines, {});
    }

    TempDir root;
    ManualClock clock;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
    std::shared_ptr<EngineServer::ClientConn> client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    std::vector<std::string> lines;
};
}  // namespace

TEST_F(MixerStateOverTheWire, TheExampleMixerPrintsItsLineAndLaterChangesFoldIntoTheNext) {
    EXPECT_EQ(tickAfter(0), std::vector<std::string>{});
    send({R"({"type":"set_route","channel":0,"strip":0,"enabled":true})",
          R"({"type":"set_route","channel":0,"strip":6,"enabled":true})",
          R"({"type":"set_route_gain","channel":0,"strip":6,"value":0.5})",
          R"({"type":"set_volume","channel":1,"value":0.5})", R"({"type":"set_mute","channel":1,"muted":true})",
          R"({"type":"set_input_mono","channel":1,"mono":true})",
          R"({"type":"set_channel_offset","channel":1,"value":20})",
          R"({"type":"set_output_volume","strip":2,"value":0})", R"({"type":"set_mute_output","strip":2,"muted":true})",
          R"({"type":"set_bus_align","bus":0,"value":false})", R"({"type":"set_bus_align","bus":2,"value":false})",
          R"({"type":"set_bus_align","bus":3,"value":false})", R"({"type":"set_bus_align","bus":4,"value":false})",
          R"({"type":"set_bus_align","bus":5,"value":false})"});
    {
        // This engine serves no persona requests; the entry stands for an accepted one.
        std::lock_guard<std::mutex> lock(server->personaShadowMutex);
        // Enabled, not in dsp mode, speaker 3: this prints as ai:speaker3, and model-a does not
        // show in the line.
        server->personaShadow[1] = {true, false, "", 3, "model-a"};
    }
    EXPECT_EQ(snapshotMixerState(*server), kExample);
    EXPECT_EQ(tickAfter(2000), std::vector<std::string>{"[vocari-engine] " + kExample});
    EXPECT_FALSE(server->mixerDirty.load());

    // From here the ticks add up from the line just printed: 100, then 200, then 1999 ms bring
    // nothing although two changes wait, and the one at 2000 ms prints a single line holding both.
    // Moving any step means keeping that sum, or the edge is no longer tested.
    EXPECT_EQ(tickAfter(100), std::vector<std::string>{});
    send({R"({"type":"set_volume","channel":3,"value":0.5})"});
    EXPECT_EQ(tickAfter(100), std::vector<std::string>{});
    send({R"({"type":"set_mute_output","strip":4,"muted":true})"});
    EXPECT_EQ(tickAfter(1799), std::vector<std::string>{});
    const std::vector<std::string> folded = tickAfter(1);
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_NE(folded[0].find("| ch3->[] vol=-6.0 mute=0"), std::string::npos) << folded[0];
    EXPECT_NE(folded[0].find(" strip4=0.0/muted "), std::string::npos) << folded[0];
    EXPECT_EQ(tickAfter(5000), std::vector<std::string>{}) << "no change, no line";
}

}  // namespace mixer_state_line_test
