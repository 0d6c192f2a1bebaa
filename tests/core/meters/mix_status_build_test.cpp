// The latency report each pass builds: clock fields, active outputs, the worst
// output's parts and the publication that never waits for the status mutex.
#include <gtest/gtest.h>

#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/meters/mix_status_build.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/core/outputs/output_latency_parts.h"
#include "engine/dsp/dsp_node.h"
#include "engine/persona/persona_stage.h"
#include "tests/core/engine_sim_fixture.h"

namespace mix_status_build_test {

namespace {
// A node that declares a fixed latency.
struct LatentNode : DspNode {
    LatentNode(uint32_t id, int frames) : DspNode(id), frames(frames) {}
    void process(float*, int, int, int) override {}
    NodeType type() const override { return 0; }
    // Ignores its argument and returns the fixed count. At the 48000 Hz used here, 480 frames come
    // to 10 ms.
    int latencySamples(int) const override { return frames; }
    int frames;
};

// A stage that declares a latency and leaves the audio alone.
struct LatentStage : PersonaStage {
    explicit LatentStage(int32_t frames) : PersonaStage(48000, true), frames(frames) {}
    void process(float*, int, int) noexcept override {}
    // Passes the number through unchecked, so a test can declare negative or oversized latencies
    // and see what the report makes of them.
    int32_t latencyFrames() const noexcept override { return frames; }
    bool isReady() const noexcept override { return true; }
    int32_t frames;
};

// Sets only the frame count. Every other clock field keeps its PassClock default, so the "timer"
// and "none" the tests expect depend on the flag given to publishMixStatus.
PassClock timerPass(uint32_t frames) {
    PassClock pass;
    pass.frames = frames;
    return pass;
}

// Reads through the engine's own copy call, so a test sees what was published and not the record
// still being built in the meters.
MixStatus published(AudioEngine& engine) {
    MixStatus copy;
    engine.copyMixStatus(copy);
    return copy;
}

using MixStatusTest = EngineSimTest;
}  // namespace

TEST(OutputLatencyParts, TheRequestedChannelWithTheLargestDelayGivesTheParts) {
    // Both arrays are indexed by channel and hold frames. Channel 0 totals 480, channel 1 totals
    // 96 + 960 = 1056.
    const int32_t rack[7] = {480, 96, 0, 0, 0, 0, 0};
    const int32_t persona[7] = {0, 960, 0, 0, 0, 0, 0};
    RouteArray<uint8_t> requested{};
    RouteArray<int32_t> delays{};
    requested.at(0, 1) = requested.at(1, 1) = 1;  // output 1: channels 0 and 1
    requested.at(0, 2) = 1;                           // output 2: channel 0, delayed
    delays.at(0, 2) = 2400;
    OutputLatencyParts parts[12];
    outputLatencyParts(48000, rack, persona, requested, delays, parts);
    // Channel 1 has the larger total, so output 1 reports that channel's 96 frames as 2 ms and its
    // 960 as 20 ms. The parts belong together: taking the largest of each would give 10 ms of
    // chain, a path no channel has.
    EXPECT_FLOAT_EQ(parts[1].dspMs, 2.0f);
    EXPECT_FLOAT_EQ(parts[1].personaMs, 20.0f);
    EXPECT_FLOAT_EQ(parts[1].timingMs, 0.0f);
    // Only channel 0 is requested here, so channel 1's longer path is left out: 480 frames are 10
    // ms and the 2400-frame delay is 50 ms.
    EXPECT_FLOAT_EQ(parts[2].dspMs, 10.0f);
    EXPECT_FLOAT_EQ(parts[2].timingMs, 50.0f);
    EXPECT_FLOAT_EQ(parts[0].dspMs + parts[0].personaMs + parts[0].timingMs, 0.0f);
}

TEST_F(MixStatusTest, NoRequestedRouteReportsNothingAndClearsTheEstimates) {
    auto engine = newEngine();
    // The estimates start out non-zero so that the zeros checked below prove the pass cleared
    // them, and did not just find them that way.
    for (OutputLatency& l : engine->mix.mixSide.latency) l = {7.0f, 3.0f};
    engine->mix.meters->busDriverMs.fill(2.0f);
    // 481 differs from the usual 480, which ties the reported tickFrames to the pass that was
    // handed in.
    publishMixStatus(engine->mixRecords(), timerPass(481), true);
    const MixStatus s = published(*engine);
    EXPECT_EQ(s.clockSource, "timer");
    EXPECT_EQ(s.clockDevice, "");
    EXPECT_EQ(s.tickFrames, 481u);
    EXPECT_EQ(s.sampleRate, 48000u);
    EXPECT_TRUE(s.hwActiveStripIds.empty());
    EXPECT_TRUE(s.busActiveStripIds.empty());
    EXPECT_EQ(s.hwLatencyMs + s.busLatencyMs + s.hwEngineInternalMs + s.busEngineInternalMs + s.busDriverLatencyMs, 0.0f);
    for (const OutputLatency& l : engine->mix.mixSide.latency) {
        EXPECT_EQ(l.outputPathLatencyMs, 0.0f);
        EXPECT_EQ(l.routeBacklogMs, 0.0f);
    }
    for (float v : engine->mix.meters->busDriverMs) EXPECT_EQ(v, 0.0f);
    // With the flag false the same kind of pass is reported as having no clock source.
    publishMixStatus(engine->mixRecords(), timerPass(480), false);
    EXPECT_EQ(published(*engine).clockSource, "none");
}

TEST_F(MixStatusTest, TheLowerOfTwoEqualOutputsSuppliesTheWorstParts) {
    auto engine = newEngine();
    engine->mix.channels[1].rack.push_back(DspNodePtr(new LatentNode(1, 480)));  // 10 ms of chain on channel 1
    // Channel 0 has an empty rack and feeds outputs 1 and 9, while channel 1 with the 10 ms node
    // feeds output 2. Outputs 1 and 2 therefore tie at 15 ms by different routes, and only the
    // chain part tells which of them was chosen.
    engine->mix.routeEnabled.at(0, 1) = 1;
    engine->mix.routeEnabled.at(1, 2) = 1;
    engine->mix.routeEnabled.at(0, 9) = 1;
    engine->mix.mixSide.latency[1].outputPathLatencyMs = 15.0f;  // 15 + 0 against 5 + 10
    engine->mix.mixSide.latency[2].outputPathLatencyMs = 5.0f;
    engine->mix.mixSide.latency[9].outputPathLatencyMs = 4.0f;
    engine->mix.busWriter.buses[3].busLatencyMs = 6.0f;  // bus 3 is output 9
    engine->mix.busWriter.buses[3].busLatencyKnown = true;
    engine->mix.mixSide.latency[2].routeBacklogMs = 1.5f;
    publishMixStatus(engine->mixRecords(), timerPass(480), true);
    const MixStatus s = published(*engine);
    // Ids are output indexes in rising order, and the latencies in the next list stand at matching
    // positions.
    EXPECT_EQ(s.hwActiveStripIds, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(s.hwActiveStripLatencies, (std::vector<float>{15.0f, 15.0f}));
    EXPECT_FLOAT_EQ(s.hwLatencyMs, 15.0f);
    EXPECT_FLOAT_EQ(s.hwDspLatencyMs, 0.0f) << "output 1 wins the tie";
    // The 1.5 ms is output 2's backlog although output 1 supplied the other parts, so this figure
    // is not read from the worst output alone.
    EXPECT_FLOAT_EQ(s.hwEngineInternalMs, 1.5f);
    EXPECT_EQ(s.busActiveStripIds, (std::vector<int32_t>{9}));
    // Output 9 adds its own 4 ms path to the 6 ms its bus reports. The driver share is also listed
    // separately, with a flag saying that it is known.
    EXPECT_FLOAT_EQ(s.busLatencyMs, 10.0f);
    EXPECT_FLOAT_EQ(s.busDriverLatencyMs, 6.0f);
    EXPECT_EQ(s.busDriverLatencyKnown, 1);
}

// A stage whose worker died or stalled adds nothing, and a latency outside a
// second's frames is no latency, while the stage still counts as live.
TEST_F(MixStatusTest, AStagesLatencyCountsOnlyWhileItsWorkerRunsAndWithinASecond) {
    // personaMs and active are expected results; frames and faulted are what the stage and the
    // engine are given. At 48000 Hz 960 frames make 20 ms, and 48000 is the last count still
    // accepted.
    struct Case {
        const char* what;
        int32_t frames;
        bool faulted;
        float personaMs;
        uint32_t active;
    };
    const Case cases[] = {
        {"a running stage", 960, false, 20.0f, 1},
        {"a whole second", 48000, false, 1000.0f, 1},
        {"a worker that died or stalled", 960, true, 0.0f, 0},
        {"beyond a second", 48001, false, 0.0f, 1},
        {"nothing declared", 0, false, 0.0f, 1},
        {"a negative latency", -480, false, 0.0f, 1},
    };
    auto engine = newEngine();
    // One channel feeds both a hardware output and a bus, so every case checks both halves of the
    // report from a single stage.
    engine->mix.routeEnabled.at(2, 1) = 1;  // a hardware output
    engine->mix.routeEnabled.at(2, 8) = 1;  // bus 2
    engine->mix.mixSide.latency[1].outputPathLatencyMs = 5.0f;
    engine->mix.mixSide.latency[8].outputPathLatencyMs = 5.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LatentStage stage(c.frames);
        engine->persona.liveStage[2].store(&stage);
        // The mask holds one bit per channel, and bit 2 marks the stage of channel 2 as faulted.
        engine->persona.stageFaultMask.store(c.faulted ? 1u << 2 : 0u);
        publishMixStatus(engine->mixRecords(), timerPass(480), true);
        // The stage lives on this loop's stack, so the engine's pointer to it must be cleared
        // before the iteration ends.
        engine->persona.liveStage[2].store(nullptr);
        const MixStatus s = published(*engine);
        EXPECT_EQ(s.personaActiveCount, c.active);
        EXPECT_FLOAT_EQ(s.hwPersonaLatencyMs, c.personaMs);
        EXPECT_FLOAT_EQ(s.busPersonaLatencyMs, c.personaMs);
        // The stage's latency is added to the 5 ms path: 960 frames give 5 + 20 = 25 ms, while a
        // refused or faulted latency leaves 5.
        EXPECT_FLOAT_EQ(s.hwLatencyMs, 5.0f + c.personaMs);
        EXPECT_FLOAT_EQ(s.busLatencyMs, 5.0f + c.personaMs);
        EXPECT_EQ(s.busActiveStripLatencies, std::vector<float>{5.0f + c.personaMs});
    }
    engine->persona.stageFaultMask.store(0);
}

TEST_F(MixStatusTest, ABusyStatusMutexSkipsOnePassAndTheNextPublishes) {
    auto engine = newEngine();
    {
        std::lock_guard<std::mutex> held(engine->published.statusMutex);
        // Publishing runs on a second thread because a thread may not try a std::mutex it already
        // holds. The join happens with the lock still held, so a publication that waited for the
        // mutex would hang the test here.
        std::thread([&] { publishMixStatus(engine->mixRecords(), timerPass(480), true); }).join();
    }
    EXPECT_EQ(engine->published.health.mix.statusPublishMisses.read(), 1u);
    EXPECT_EQ(published(*engine).clockSource, "none") << "nothing published yet";
    // Nothing is queued for a retry. The next pass builds a new report and publishes that one.
    publishMixStatus(engine->mixRecords(), timerPass(480), true);
    EXPECT_EQ(published(*engine).clockSource, "timer");
    // The swap leaves the thread a record with its reserved room.
    EXPECT_GE(engine->mix.meters->building.clockDevice.capacity(), 256u);
    EXPECT_GE(engine->mix.meters->building.busActiveStripIds.capacity(), 12u);
}

}  // namespace mix_status_build_test
