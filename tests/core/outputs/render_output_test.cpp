// A render output fed faster than the device plays: the device buffer fills,
// the carry holds what does not fit up to its capacity and the rest is
// dropped and counted; a device whose padding query fails is skipped alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/outputs/render_output.h"
#include "engine/devices/wasapi_render.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/com.h"
#include "tests/support/temp_dir.h"

namespace render_output_test {

namespace {

// Pushes mixed blocks through renderOutputPass into simulated speakers and checks where the frames
// end up. The fixture writes a machine description with two speakers, one of which fails its
// padding query, and points the simulator at it through environment variables before a client is
// opened. A test then opens a client, wires it into a RenderOutputRecord, prepares the record and
// runs passes, reading results from the record and its counters. The last test checks the
// dry-frame arithmetic alone and needs no device.
const std::string kSpeaker = "{0.0.0.00000000}.{speaker}";
const std::string kBroken = "{0.0.0.00000000}.{broken-speaker}";

// The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes. Periods are
// in units of 100 ns: 100000 is 10 ms and 30000 is 3 ms.
std::string speakerJson(const std::string& id) {
    const std::string mix = R"({"rate": 48000, "channels": 2, "bits": 32, "float": true, "extensible": true})";
    return "{\"id\": \"" + id + "\", \"flow\": \"render\", \"state\": \"active\", \"friendlyName\": \"" + id +
           "\", \"mixFormat\": " + mix + ", \"period\": {\"default\": 100000, \"minimum\": 30000}}";
}

class RenderOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string machine = root.path() + "/machine-template.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the variables below name it. The fault is tied to kBroken's id;
        // kSpeaker's padding queries keep working.
        std::ofstream(machine) << "{\"endpoints\": [" << speakerJson(kSpeaker) << ", " << speakerJson(kBroken)
                               << "], \"faults\": {\"nextSerial\": 2, \"calls\": [{\"serial\": 1, \"call\": "
                                  "\"IAudioClient::GetCurrentPadding\", \"endpoint\": \""
                               << kBroken << "\", \"hr\": \"0x88890004\", \"count\": -1}]}}";
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        // root is a member and is destroyed only after this body, so the directory still exists
        // while the simulated machine is dropped.
        SimMachine::forgetCurrent();
        unsetenv("VOCARI_DEFAULT_MACHINE");
        unsetenv("VOCARI_SIM_ROOT");
    }
    TempDir root;
};

TEST_F(RenderOutputTest, OverfedStreamCarriesUpToCapacityThenDropsAndCounts) {
    const RenderClientOpen open = openRenderClient(kSpeaker, false);
    ASSERT_TRUE(open.ok) << open.failedStep;
    RenderOutputRecord record;
    // The record gets plain pointers while open keeps ownership, so open must outlive it;
    // declaring open first ensures that.
    record.client = open.client.get();
    record.renderClient = open.renderClient.get();
    record.prepare(open.bufferFrames, 1440, 0);
    OutputCounterBlock counters;
    OutputStageStats stats;
    const std::vector<float> mix(2 * 480, 0.25f);
    const PassRamp ramp = passRamp(480);

    AllocAuditTarget audit;
    uint64_t written = 0;
    {
        // The scope covers just the passes, so the buffers set up above are not counted. The 40
        // passes run back to back and offer 19200 frames, 400 ms of sound, in far less time than
        // the device needs to play them.
        AllocAuditScope scope(&audit);
        for (int pass = 0; pass < 40; ++pass)
            written += renderOutputPass(record, counters, mix.data(), 480, 1.0f, 1.0f, 1.0f, ramp, stats);
    }
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_EQ(counters.own(kOutStripWrites), 40u);
    EXPECT_EQ(counters.own(kOutClampWrites), 40u);
    EXPECT_EQ(counters.own(kOutGetBufferDrops), 0u);
    EXPECT_GE(written, uint64_t(open.bufferFrames)) << "the device buffer was filled";
    // scratch holds interleaved stereo samples, so half its size is the carry's capacity in
    // frames.
    EXPECT_EQ(record.queuedFrames, record.scratch.size() / 2) << "the carry is full";
    EXPECT_GT(counters.own(kOutClampDrops), 0u);
    EXPECT_EQ(counters.own(kOutClampDrops), record.auxCount);
    // The converter may stretch or shrink the signal by 0.3 % at most. Over 19200 frames that is
    // about 58 frames, which the 0.4 % tolerance of the balance below (77 frames) has room for.
    EXPECT_LE(record.ratio, 1.003);
    EXPECT_GE(record.ratio, 0.997);
    // Nothing vanishes unaccounted: every converted frame was written, carried or dropped.
    EXPECT_NEAR(double(written + record.queuedFrames + counters.own(kOutClampDrops)), 40.0 * 480.0, 40.0 * 480.0 * 0.004);
}

TEST_F(RenderOutputTest, FailingPaddingQuerySkipsTheOutputAndFlagsTheDevice) {
    const RenderClientOpen open = openRenderClient(kBroken, false);
    ASSERT_TRUE(open.ok) << open.failedStep;
    RenderOutputRecord record;
    record.client = open.client.get();
    record.renderClient = open.renderClient.get();
    record.prepare(open.bufferFrames, 1440, 0);
    OutputCounterBlock counters;
    OutputStageStats stats;
    const std::vector<float> mix(2 * 480, 0.25f);
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(renderOutputPass(record, counters, mix.data(), 480, 1.0f, 1.0f, 1.0f, passRamp(480), stats), 0u);
    // Each of the three passes asks the device again and counts its own skip. Zero stage samples
    // show that the pass gave up before gain and clipping touched the mix.
    EXPECT_EQ(counters.own(kOutPaddingFailSkips), 3u);
    EXPECT_EQ(counters.own(kOutClampWrites), 0u);
    EXPECT_TRUE(record.deviceInvalidated.load());
    EXPECT_EQ(stats.samples, 0u);
}

// A dry pass counts whole frames played without data; a device period of
// them or more is a long dry spell.
TEST(RenderDryFrames, Table) {
    // Fractions are cut, not rounded: 479.9 gives 479 frames and stays under the threshold, while
    // exactly 480.0 reaches it. A spell of 2400.5 frames spans five periods but counts as one long
    // spell. Negative values must give 0 instead of wrapping in the unsigned counter.
    struct Case {
        double dry;
        uint32_t threshold;
        uint64_t frames, longSpells;
    } cases[] = {
        {-12.0, 480, 0, 0},   // the last write still covered the wait
        {0.0, 480, 0, 0},
        {479.9, 480, 479, 0},
        {480.0, 480, 480, 1},
        {2400.5, 480, 2400, 1},
    };
    for (const Case& c : cases) {
        OutputCounterBlock counters;
        noteRenderDryFrames(counters, c.dry, c.threshold);
        EXPECT_EQ(counters.read(kOutDeviceDryFrames), c.frames) << c.dry;
        EXPECT_EQ(counters.read(kOutDeviceLongDryTicks), c.longSpells) << c.dry;
    }
}

}  // namespace

}  // namespace render_output_test
