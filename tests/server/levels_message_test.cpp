// The levels text as one tick builds it, and the two loudness messages.
#include "engine/server/levels_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/server/loudness_messages.h"
#include "tests/server/levels_keys.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace levels_message_test {

namespace {
using Ordered = nlohmann::ordered_json;

// Each test gets a new engine built with empty driver and device lists. A test changes engine
// state, calls takeTick() to read it, may then edit the tick by hand, and renders it with prefix()
// or message().
class LevelsMessageTest : public ::testing::Test {
protected:
    // The final 1 replaces a value left by an earlier test in the same process, so the variable
    // names this test's own directory.
    void SetUp() override { setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1); }

    // The text comes back without its closing brace, so callers add "}" before parsing it. The
    // driver status is a new default object on each call.
    std::string prefix(LevelsTickInputs& tick) {
        std::string text;
        AsioDriverStatus asio;
        appendLevelsPrefix(text, *engine, tick, asio);
        return text;
    }
    // The whole message as a client that watches no telemetry receives it.
    Ordered message(LevelsTickInputs& tick) { return Ordered::parse(prefix(tick) + "}"); }
    // Engine state has to be set before this call to be in the copied meters and status. The
    // routes are not filled here, so tests write route counts straight into the tick.
    LevelsTickInputs takeTick() {
        LevelsTickInputs tick;
        engine->takeInputMeters(tick.meters);
        engine->copyMixStatus(tick.status);
        return tick;
    }

    // Declared before the engine, so it is destroyed after it and outlives it.
    TempDir root;
    std::unique_ptr<AudioEngine> engine = std::make_unique<AudioEngine>(
        std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{}, std::vector<DeviceInfo>{});
};

// The keys come out in the order of the text only because ordered_json keeps insertion order;
// plain nlohmann::json would sort them by name and hide a moved member.
std::vector<std::string> keysOf(const Ordered& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}
}  // namespace

TEST_F(LevelsMessageTest, MembersComeInTheirOrderAndTheTextEndsWithTheActiveCount) {
    LevelsTickInputs tick = takeTick();
    const std::string text = prefix(tick);
    EXPECT_EQ(keysOf(Ordered::parse(text + "}")), kAlwaysPresent);
    // No space anywhere shows that the text is compact, with nothing after its commas and colons.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_TRUE(text.ends_with(",\"persona_active_count\":0")) << text.substr(text.size() - 40);

    // The optional members take their places: the reason right after "prewarm".
    engine->persona.prewarmState.store(3);
    // The reason sent with a failed prewarm is this status text, word for word.
    engine->persona.personaStatusText = "GPU device lost repeatedly";
    tick = takeTick();
    const Ordered failed = message(tick);
    std::vector<std::string> expected = kAlwaysPresent;
    // insert() puts the new key before the position given, so the + 1 places it straight after
    // "prewarm".
    expected.insert(std::find(expected.begin(), expected.end(), "prewarm") + 1, "prewarm_reason");
    EXPECT_EQ(keysOf(failed), expected);
    EXPECT_EQ(failed["prewarm"], "failed");
    EXPECT_EQ(failed["prewarm_reason"], "GPU device lost repeatedly");
    // State 7 has no name of its own in the message and reads as "idle"; the earlier failure does
    // not stick.
    engine->persona.prewarmState.store(7);
    tick = takeTick();
    EXPECT_EQ(message(tick)["prewarm"], "idle");
}

// The level is 10^(dB/20) with four decimals and is not capped at 1: -1 dB gives 0.8913 and 6 dB
// gives 1.9953. The clip flag starts at exactly -1 dB, so -1.01 dB leaves it at 0. A NaN peak must
// give 0.0000, since a bare nan would not be valid JSON.
TEST_F(LevelsMessageTest, PeaksConvertToLinearLevelsAndClipFlags) {
    struct Case {
        float peakDb;
        // Kept as text, not as a number, so that the count of decimals is checked too.
        const char* linear;
        const char* clip;
    } cases[] = {{-150.0f, "0.0000", "0.0000"}, {-1.0f, "0.8913", "1.0000"}, {6.0f, "1.9953", "1.0000"},
                 {0.0f, "1.0000", "1.0000"},     {-1.01f, "0.8902", "0.0000"}, {std::nanf(""), "0.0000", "0.0000"}};
    for (const Case& c : cases) {
        LevelsTickInputs tick = takeTick();
        tick.meters.inputPeakDb[0] = c.peakDb;
        // Output 11 is the last one, so its level stands right before the bracket that closes
        // "outputs"; the third search below relies on that and on "input_clips" coming next.
        tick.meters.outputPeakDb[11] = c.peakDb;
        const std::string text = prefix(tick);
        EXPECT_NE(text.find(std::string("\"inputs\":[") + c.linear + ","), std::string::npos) << c.peakDb;
        EXPECT_NE(text.find(std::string("\"input_clips\":[") + c.clip + ","), std::string::npos) << c.peakDb;
        EXPECT_NE(text.find(std::string(",") + c.linear + "],\"input_clips\""), std::string::npos) << c.peakDb;
    }
}

TEST_F(LevelsMessageTest, AFullScaleSineOnChannelZeroAndSilenceElsewhere) {
    // 480 stereo frames are 10 ms at 48 kHz, ten whole periods of 1 kHz. The quarter-period phase
    // puts the first sample at the very top of the wave, so the peak is exactly 0 dB.
    std::vector<float> sine(960);
    for (size_t i = 0; i < 480; ++i)
        sine[2 * i] = sine[2 * i + 1] = float(std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0 + M_PI / 2));
    accumulateMeter(engine->mix.mixSide.strips[0].postFaderMeter, sine.data(), 960, 2, 1.0f);
    // The order matters: samples are accumulated, then published, and only then does the tick read
    // them.
    publishMeters(engine->mix, engine->published);
    LevelsTickInputs tick = takeTick();
    const std::string text = prefix(tick);
    EXPECT_NE(text.find("\"inputs\":[1.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"input_clips\":[1.0000,0.0000,"), std::string::npos);
    EXPECT_NE(text.find("\"input_peak_db\":[0.0000,-150.0000,"), std::string::npos);
    // Over whole periods the RMS of a full-scale sine is 1/sqrt(2), and 20*log10(0.7071) is
    // -3.0103 dB. A channel without signal reads -150.
    EXPECT_NE(text.find("\"input_rms_db\":[-3.0103,-150.0000,"), std::string::npos);
    EXPECT_NE(text.find("\"output_peak_db\":[-150.0000,"), std::string::npos);
}

TEST_F(LevelsMessageTest, CountersListsAndTimingsAsTheEngineHoldsThem) {
    // Masks become lists of the set bits: 0b101 gives [0,2]. Channel 2 has no timing stored, so it
    // is in persona_too_slow but not in persona_too_slow_ms.
    engine->persona.personaTooSlowMask.store(0b101);
    // The high 32 bits are the block time and the low 32 the deadline, both in tenths of a
    // millisecond: 853 reads as 85.3 and 200 as 20.0.
    engine->persona.personaTooSlowTiming[0].store((uint64_t(853) << 32) | 200);
    engine->deviceSide->outputSlots().openFailedMask.store(0b1000001);
    // Bits 1 and 6 are set here, but only 6 is also in the failed mask above, and the expected
    // list is [6].
    engine->deviceSide->outputSlots().openExclusiveMask.store(0b1000010);
    // A NaN drift is sent as 0, and -12.6 below is rounded to the nearest whole number, -13, not
    // cut to -12.
    engine->handOver.streams.driftPpm[1].store(std::nanf(""));
    engine->handOver.streams.driftPpm[2].store(-12.6f);
    LevelsTickInputs tick = takeTick();
    // The indexes are channel, then strip. Routes are set out of order here, yet the message lists
    // them by channel. A route is listed for a gap or a snap; the two with zero fills alone only
    // add to the total, 2 + 3 = 5.
    tick.routes.at(2, 7)[kRouteSnaps] = 1;
    tick.routes.at(0, 3)[kRouteGapFrames] = 480;
    tick.routes.at(1, 0)[kRouteZeroFills] = 2;
    tick.routes.at(1, 6)[kRouteZeroFills] = 3;
    const Ordered j = message(tick);
    EXPECT_EQ(j["gap_frames"].dump(), R"([{"ch":0,"strip":3,"gap":480,"snaps":0},{"ch":2,"strip":7,"gap":0,"snaps":1}])");
    EXPECT_EQ(j["persona_too_slow"].dump(), "[0,2]");
    EXPECT_EQ(j["persona_too_slow_ms"].dump(), R"([{"ch":0,"block_ms":85.3,"deadline_ms":20.0}])");
    EXPECT_EQ(j["output_open_failed"].dump(), "[0,6]");
    EXPECT_EQ(j["output_open_exclusive"].dump(), "[6]");
    EXPECT_EQ(j["drift_ppm"].dump(), "[0,0,-13,0,0,0,0]");
    EXPECT_EQ(j["input_zero_fills"], 5) << "every route's zero fills";
    EXPECT_EQ(j["safety_snaps"], 1);
    EXPECT_EQ(j["bus_driver_latency_known"], false);
    EXPECT_EQ(j["hw_active_strip_ids"].dump(), "[]");
}

TEST_F(LevelsMessageTest, DriverWarningsComeAtTheFirstFailureAndEveryFiveHundred) {
    OutputCapture capture;
    uint64_t counted = 0;
    // These are running totals. 1 warns as the first failure, 300 is too soon, 501 is 500 past the
    // last warning, 1000 is only 499 past it, and 1001 warns again. A total of 0 prints nothing.
    for (uint64_t reads : {0, 1, 300, 501, 1000, 1001}) {
        // The counter is added to, not set, so each step adds the difference from the last total.
        engine->handOver.streams.busSources[3].counts.add(kSourceDataReadFails, reads - counted);
        counted = reads;
        LevelsTickInputs tick = takeTick();
        // The text is dropped: building it is what prints the warning.
        prefix(tick);
    }
    // Bus writes are counted apart from source reads, so their first failures warn at once, even
    // at a total of 2. That is the fourth warning, after three for reads.
    engine->mix.busWriter.busWriteFailsTotal.store(2);
    LevelsTickInputs tick = takeTick();
    prefix(tick);
    const std::string err = capture.err();
    EXPECT_EQ(countOf(err, "[EngineServer] WARN: driver rejected "), 4u) << err;
    for (const char* count : {"1", "501", "1001"})
        EXPECT_EQ(countOf(err, std::string("rejected ") + count +
                                   " source reads this session - a Vocari source strip may be silent\n"),
                  1u)
            << count;
    EXPECT_EQ(countOf(err, "rejected 2 bus writes this session \xE2\x80\x94 audio may not be reaching the driver\n"), 1u);
}

TEST_F(LevelsMessageTest, ASilentEngineSendsAbsentLoudness) {
    // 48000 frames are one second at 48 kHz, which is the 1.0 expected in rolling_secs below.
    settleOutputMeasures(engine->mix, 48000);
    const Ordered momentary = Ordered::parse(buildOutputMomentary(*engine));
    EXPECT_EQ(keysOf(momentary), (std::vector<std::string>{"type", "lufs"}));
    // -200 stands for a loudness that is absent, once for each of the twelve strips. The parsed
    // form prints it as -200.0, so the four decimals are checked on the raw text below.
    EXPECT_EQ(countOf(momentary.dump(), "-200.0"), 12u);
    const std::string momentaryText = buildOutputMomentary(*engine);
    EXPECT_EQ(countOf(momentaryText, "-200.0000"), 12u) << momentaryText;

    const std::string stats = buildOutputStats(*engine);
    const Ordered j = Ordered::parse(stats);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"type", "limiter_gr_db", "limiter_duty_pct", "short_lufs",
                                                   "rolling_lufs", "session_lufs", "noise_floor_db", "correlation",
                                                   "rolling_secs", "balance_lu", "source_lufs"}));
    // 84 is 12 strips times 7 channels.
    EXPECT_EQ(j["source_lufs"].size(), 84u);
    for (const char* key : {"short_lufs", "rolling_lufs", "session_lufs", "balance_lu"})
        for (const auto& v : j[key]) EXPECT_EQ(v.get<double>(), -200.0) << key;
    // The noise floor has its own lowest value, -150, not the -200 of an absent loudness.
    for (const auto& v : j["noise_floor_db"]) EXPECT_EQ(v.get<double>(), -150.0);
    for (const auto& v : j["rolling_secs"]) EXPECT_EQ(v.get<double>(), 1.0);
    EXPECT_NE(stats.find("\"noise_floor_db\":[-150.0000,"), std::string::npos);
}

TEST_F(LevelsMessageTest, StatsCarryBalanceSourcesAndTheLimiterOncePerTake) {
    // 10 limited frames of 100 give a duty of 10 percent, and a gain of 0.5 is a reduction of
    // -20*log10(0.5) = 6.0206 dB. The first message takes the reduction, so the second reads 0,
    // while the duty stays.
    feedLimiterStats(engine->mix.meters->limiter[4], 10, 100, 0.5f);
    publishMeters(engine->mix, engine->published);
    Ordered first = Ordered::parse(buildOutputStats(*engine));
    Ordered second = Ordered::parse(buildOutputStats(*engine));
    EXPECT_NEAR(first["limiter_gr_db"][4].get<double>(), 6.0206, 1e-3);
    EXPECT_EQ(second["limiter_gr_db"][4].get<double>(), 0.0) << "taken by the first message";
    EXPECT_NEAR(second["limiter_duty_pct"][4].get<double>(), 10.0, 1e-3);

    // Bus 6 with the voice on channel 0 and a silent other side: 999.
    engine->setVoiceChannels(1);
    std::vector<float> tone(960);
    std::vector<float> quiet(960, 0.0f);
    // 400 passes of 480 frames are 4 seconds at 48 kHz. The sine's phase runs on from pass to
    // pass, so no jump between blocks adds energy.
    for (uint32_t pass = 0; pass < 400; ++pass) {
        for (size_t i = 0; i < 480; ++i)
            tone[2 * i] = tone[2 * i + 1] = 0.5f * float(std::sin(2.0 * M_PI * 997.0 * double(pass * 480 + i) / 48000.0));
        // The pass meters are settled before this pass is measured and the route meters after it;
        // keep that order when adding a measurement.
        settlePassMeters(engine->mix, 480);
        measureBusBalance(engine->mix, 6, tone.data(), quiet.data(), 480);
        measureRouteSend(engine->mixRecords(), 2, 9, tone.data(), 480);
        settleRouteMeters(engine->mix, 480);
    }
    const Ordered j = Ordered::parse(buildOutputStats(*engine));
    EXPECT_EQ(j["balance_lu"][6].get<double>(), 999.0);
    EXPECT_EQ(j["balance_lu"][7].get<double>(), -200.0);
    // The flat list is indexed 7 * strip + channel, so this is entry 65. A 997 Hz sine at half
    // scale on both sides measures about 20*log10(0.5) = -6 LUFS.
    EXPECT_NEAR(j["source_lufs"][7 * 9 + 2].get<double>(), -6.0, 0.1) << "channel 2 into strip 9";
    EXPECT_EQ(j["source_lufs"][7 * 2 + 2].get<double>(), -200.0) << "channel 2 into strip 2 carried nothing";
}

TEST_F(LevelsMessageTest, ALiveVoiceIsListedWithItsIdBlockAndBackend) {
    PersonaConfig voice;
    voice.dspMode = true;
    voice.dspVoiceId = "robot";
    voice.voiceId = "robot";
    voice.blockMs = 100.0;
    // swapInStage() hands back the stage that was there before, and it must be passed on for
    // retirement. The voice is published in a separate step after the swap.
    engine->retireStageDetached(engine->swapInStage(0, PersonaStage::create(voice, 48000, true, nullptr, 0, nullptr)));
    engine->publishLiveVoice(0, voice);
    voice.voiceId = "";  // live, but named by nothing: not listed
    engine->retireStageDetached(engine->swapInStage(2, PersonaStage::create(voice, 48000, true, nullptr, 0, nullptr)));
    engine->publishLiveVoice(2, voice);
    LevelsTickInputs tick = takeTick();
    const std::string text = prefix(tick);
    EXPECT_NE(text.find(R"("persona_live":[0,2])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("persona_live_voice":[{"ch":0,"voice_id":"robot","block_ms":100.0,"pitch_backend":0}])"),
              std::string::npos)
        << text;
    // Detaching the stage is enough to take channel 0 out of both lists, with no new publish.
    // Channel 2 stays live.
    engine->retireStageDetached(engine->detachLiveStage(0));
    tick = takeTick();
    EXPECT_NE(prefix(tick).find(R"("persona_live":[2],"persona_live_voice":[])"), std::string::npos);
    // Stages were retired detached, so the test waits for them before the engine is destroyed.
    engine->waitForRetiredStages();
}

TEST_F(LevelsMessageTest, TheAsioMembersFollowTheTimingsWhileTheyApply) {
    {
        // The refusal is written under its mutex, and the scope frees the lock before the tick is
        // taken and the text built.
        std::lock_guard<std::mutex> lock(engine->asio.host.refusalMutex);
        // The quotes in the driver name check that it is escaped in the JSON text.
        engine->asio.host.refusal = AsioBufferRefusal{true, "Sizeless \"Pro\" ASIO", 0, 0, 2048, -1};
    }
    engine->asio.clockJoins.store(2);
    // The name in the driver notices comes from this status text, not from the refusal.
    engine->control.statusText = "Acme USB";
    LevelsTickInputs tick = takeTick();
    const std::string text = prefix(tick);
    // The neighbouring keys are part of the search, so it checks where the optional members stand
    // as well as what they hold. The 8192 is not from the refusal set above, whose numbers are 0,
    // 0, 2048 and -1.
    EXPECT_NE(text.find(R"(,"persona_too_slow_ms":[],"asio_refused":{"driver":"Sizeless \"Pro\" ASIO","min":0,)"
                        R"("preferred":0,"max":2048,"granularity":-1,"largest":8192},"asio_driver_back":)"
                        R"({"driver":"Acme USB","count":2},"output_open_failed")"),
              std::string::npos)
        << text;

    // A latched notice reads as down; with neither, no member and no name.
    engine->asio.joinLatched.store(true);
    tick = takeTick();
    EXPECT_EQ(message(tick)["asio_driver_down"].dump(), R"({"driver":"Acme USB"})");
    // Each of the three sources has to be cleared, or its optional member would still be in the
    // key list.
    engine->asio.clockJoins.store(0);
    engine->asio.joinLatched.store(false);
    engine->asio.host.refusal = AsioBufferRefusal{};
    tick = takeTick();
    EXPECT_EQ(keysOf(message(tick)), kAlwaysPresent);
}

}  // namespace levels_message_test
