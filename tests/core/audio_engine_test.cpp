/*
 * Builds AudioEngine objects on one made-up driver and no devices, and checks their defaults, what
 * start sizes and prints, how queued commands reach the mix state, and how teardown is logged and
 * frees nodes. Tests that apply commands take one of two paths. After start, the mix thread
 * applies them, so the test waits for the queue to empty and joins the workers before it reads the
 * results. Without start, the test calls runCommandStep itself, so each step and each drain of the
 * retire rings happens exactly where the test puts it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/base/teardown_log.h"
#include "engine/core/audio_engine.h"
#include "engine/core/control/command_step.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/core/test_node.h"
#include "tests/support/wait_for.h"

namespace audio_engine_test {

namespace {

// The engine comes back unstarted: each test chooses whether to call start, and resets the pointer
// when it wants the destructor's effects at a known point.
std::unique_ptr<AudioEngine> newEngine() {
    return std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{{"Test Driver", "{0}"}},
                                         std::vector<DeviceInfo>{}, std::vector<DeviceInfo>{});
}

// Collects teardown lines without the timings.
struct TeardownLines {
    // The sink captures nothing and reaches the vector through sinkContext, which points into this
    // object, so a copied or moved TeardownLines would still log into the old one. Tests declare
    // it before the engine because the engine's destructor still writes to the log.
    TeardownLines() {
        log.sink = [](void* ctx, const std::string& line) {
            auto* lines = static_cast<std::vector<std::string>*>(ctx);
            // The search runs from the end so that earlier colons survive: "engine: joined: +3 ms"
            // becomes "engine: joined". A line without the mark is kept whole.
            const size_t colon = line.rfind(": +");
            lines->push_back(colon == std::string::npos ? line : line.substr(0, colon));
        };
        log.sinkContext = &lines;
    }
    TeardownLog log;
    std::vector<std::string> lines;
};

TEST(AudioEngine, NewEngineHasTheDocumentedDefaults) {
    auto e = newEngine();
    EXPECT_EQ(e->control.asioDrivers.size(), 1u);
    for (auto& ch : e->mix.channels) {
        EXPECT_EQ(ch.volume, 1.0f);
        EXPECT_EQ(ch.audibleGain, 1.0f);
        EXPECT_GE(ch.rack.capacity(), 32u);
    }
    // The control side keeps its own copy of each rack's capacity, which has to agree with the
    // real one from the start.
    for (uint32_t ch = 0; ch < 7; ++ch) EXPECT_EQ(e->control.rackCapacity[ch], e->mix.channels[ch].rack.capacity());
    for (float g : e->mix.routeGain) EXPECT_EQ(g, 1.0f);
    for (float g : e->mix.outputAudibleGain) EXPECT_EQ(g, 1.0f);
    for (auto& s : e->mix.routeSwitch) {
        EXPECT_EQ(s.quiet, UINT32_MAX);
        EXPECT_EQ(s.fadePos, 240);
    }
    for (auto& d : e->mix.latencyDebounce) EXPECT_EQ(d.candidate, -1);
    for (float db : e->published.meters.outputPeakDb) EXPECT_EQ(db, -150.0f);
    for (float db : e->mix.routeLevelDb) EXPECT_EQ(db, -200.0f);
    EXPECT_EQ(e->control.telemetryCapacity, 64u);
    EXPECT_EQ(e->persona.healTokens, 3);
    EXPECT_EQ(e->persona.slots[6].config.nprobe, 8);
    EXPECT_EQ(e->persona.prewarmConfig.blockMs, 60.0);
    EXPECT_EQ(e->persona.prewarmConfig.startFactor, 1.2);
    EXPECT_GE(e->published.mixStatus.clockDevice.capacity(), 256u);
    EXPECT_EQ(e->published.health.events->mixThread.version.load(), 0u);
    EXPECT_EQ(e->mix.controlHandle, nullptr);
    EXPECT_TRUE(e->mix.laneBuffer.empty()) << "buffers are sized by start";
}

// The fresh root and the removed driver make the open fail with error 2, file not found. Comparing
// the whole captured output shows that the second start prints nothing more.
TEST(AudioEngine, StartWithoutTheDriverSaysSoOnceAndRuns) {
    TempDir root;
    setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
    removeDriver();
    auto e = newEngine();
    testing::internal::CaptureStdout();
    e->start(true);
    e->start(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[AudioEngine] Vocari driver control device unavailable (CreateFileW err=2)"
              " - buses 1..6 will be silent until the driver is installed\n");
    EXPECT_EQ(e->mix.controlHandle, nullptr);
    // The generation stands at 1 although no handle was opened, and the second start did not move
    // it on.
    EXPECT_EQ(e->mix.controlHandleGeneration.load(), 1u);
    EXPECT_EQ(e->mix.laneBuffer.size(), 768032u);
    EXPECT_EQ(e->mix.laneScratch.size(), 288000u);
    EXPECT_EQ(e->mix.busRequestBuffer.size(), 65576u);
    for (auto& s : e->mix.busStaging) EXPECT_GE(s.capacity(), 196608u);
    EXPECT_EQ(e->mix.nodeTelemetry.size(), 32u);

    const uint64_t passes = e->published.passCounter.load();
    EXPECT_TRUE(waitFor([&] { return e->published.passCounter.load() > passes + 2; })) << "the mix thread runs";
    // The engine goes first because its mix thread runs until the destructor joins it; the
    // simulated driver's memory and root may only go once nothing can use them.
    e.reset();
    releaseDriverSharedMemory();
    unsetenv("VOCARI_SIM_ROOT");
}

TEST(AudioEngine, MixThreadAppliesPostedCommandsInOrder) {
    auto e = newEngine();
    e->start(false);
    e->setVolume(2, 0.5f);
    e->setVolume(2, 0.25f);
    e->setChannelOffset(3, 2500);
    e->setRoute(1, 8, true);
    // An empty queue shows that the commands were taken, not that they have all been applied. The
    // join after it closes that gap and makes the mix thread's writes visible here.
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        return e->control.commands.empty();
    }));
    e->joinWorkers();  // the live state is ours to read once the mix thread has ended
    EXPECT_EQ(e->mix.channels[2].volume, 0.25f);
    EXPECT_EQ(e->mix.channelOffset[3], 48000);
    EXPECT_EQ(e->mix.routeEnabled.at(1, 8), 1);
    EXPECT_GT(e->control.appliedGeneration.load(), 0u);
}

// The order carries meaning: the rack nodes are freed only after the mix thread that runs them has
// been joined. Comparing whole vectors also catches an extra or a missing line.
TEST(AudioEngine, TeardownLogsTheFiveStepsInOrder) {
    TeardownLines t;
    auto e = newEngine();
    e->teardownLog = &t.log;
    e->start(false);
    t.log.begin("interrupted");
    e.reset();
    const std::vector<std::string> expected = {
        "[vocari-engine] teardown begins: interrupted",
        "[vocari-engine] teardown engine: voice build worker joined",
        "[vocari-engine] teardown engine: mix thread joined",
        "[vocari-engine] teardown engine: device thread joined, every stream released",
        "[vocari-engine] teardown engine: rack nodes freed",
        "[vocari-engine] teardown engine: driver handle closed",
    };
    EXPECT_EQ(t.lines, expected);
}

TEST(AudioEngine, WorkersJoinedEarlyAreLoggedOnce) {
    TeardownLines t;
    auto e = newEngine();
    e->teardownLog = &t.log;
    e->start(false);
    t.log.begin("the shell asked");
    e->joinWorkers();
    // Neither this repeated call nor the destructor may log the joins again, while the destructor
    // still has to leave the full list complete.
    e->joinWorkers();
    e.reset();
    const std::vector<std::string> expected = {
        "[vocari-engine] teardown begins: the shell asked",
        "[vocari-engine] teardown engine: voice build worker joined",
        "[vocari-engine] teardown engine: mix thread joined",
        "[vocari-engine] teardown engine: device thread joined, every stream released",
        "[vocari-engine] teardown engine: rack nodes freed",
        "[vocari-engine] teardown engine: driver handle closed",
    };
    EXPECT_EQ(t.lines, expected);
}

TEST(AudioEngine, NeverStartedEngineStillLogsItsThreeDestructionSteps) {
    TeardownLines t;
    auto e = newEngine();
    e->teardownLog = &t.log;
    t.log.begin("interrupted");
    e.reset();
    // One line from begin plus three steps. With no workers started, the device thread's line
    // comes directly after the opening one. The assertion stops the test before index 1 could be
    // read out of range.
    ASSERT_EQ(t.lines.size(), 4u);
    EXPECT_EQ(t.lines[1], "[vocari-engine] teardown engine: device thread joined, every stream released");
}

// One node sits in a rack, one in the retire ring and one in a command that is never applied;
// destroying the engine has to free all three. The count is compared with its value beforehand,
// not with zero.
TEST(AudioEngine, DestructionFreesNodesEverywhereTheyLive) {
    const int before = TestNode::alive;
    {
        auto e = newEngine();
        e->mix.channels[0].rack.push_back(makeTestNode(1));
        std::vector<DspNodePtr> old;
        old.reserve(4);
        old.push_back(makeTestNode(2));
        e->retirement.nodeRetireRing.hand(old);
        e->control.commands.emplace_back(EngineCommand::AddNode{1, 0, makeTestNode(3)});
        EXPECT_EQ(TestNode::alive, before + 3);
    }
    EXPECT_EQ(TestNode::alive, before);
}

// Every alternative that the mix thread can receive, applied inside an
// allocation audit on the applying thread.
TEST(CommandStep, ApplyingCommandsAllocatesNothing) {
    auto e = newEngine();
    AllocAuditTarget audit;
    e->mix.commandAudit = &audit;
    CommandStep step;
    e->mix.channels[0].rack.push_back(makeTestNode(1));
    e->mix.channels[0].rack.push_back(makeTestNode(2));

    // Each pass adds node 10, 11 or 12 and removes it again, so the rack goes from two nodes to
    // three and back, and the next pass starts from the same two ids.
    for (int pass = 0; pass < 3; ++pass) {
        {
            std::lock_guard<std::mutex> lock(e->control.engineMutex);
            e->control.commands.reserve(64);
        }
        e->setRoute(0, 6, true);
        e->setRouteGain(0, 6, 0.5f);
        e->setVolume(0, 0.8f);
        e->setOutputVolume(6, 0.9f);
        e->setMute(1, true);
        e->setOutputMute(2, true);
        e->setSolo(3, true);
        e->setChannelOffset(0, 20);
        e->setNodeParam(0, 1, 2, 0.5f);
        e->setNodeBypass(0, 1, true);
        e->setNodeLocked(0, 2, true);
        e->addEqBand(0, 1, 1, 0, 1000.0f, 0.0f, 1.0f);
        e->removeEqBand(0, 1, 1);
        e->setEqBandParam(0, 1, 1, 0, 500.0f);
        e->setEqBandEnabled(0, 1, 1, false);
        e->setMonitorMode(0, 1, 1);
        e->setPluginEditorVisible(0, 1, true);
        e->attachPluginHost(0, 2, nullptr, "p");
        {
            std::lock_guard<std::mutex> lock(e->control.engineMutex);
            e->control.commands.emplace_back(EngineCommand::AddNode{0, -1, makeTestNode(10 + pass)});
            e->control.commands.emplace_back(EngineCommand::ReorderNode{0, 0, 1});
            e->control.commands.emplace_back(EngineCommand::RemoveNode{0, uint32_t(10 + pass), nullptr});
            // The poster sizes what the step will fill: one empty newNodes entry for each of the
            // two ids, both already in the rack, and room for 32 retired nodes, so that applying
            // it need not grow a vector.
            EngineCommand::AdoptRack adopt{0, {2, 1}, {}, {}};
            adopt.newNodes.resize(2);
            adopt.retired.reserve(32);
            e->control.commands.emplace_back(std::move(adopt));
            EngineCommand::GrowTelemetry grow;
            // The capacities asked for are 64, 72 and 80 over the three passes, so the later ones
            // bring larger buffers than the pass before.
            grow.gathering.reserve(64 + 8 * pass);
            grow.spare.reserve(64 + 8 * pass);
            e->control.commands.emplace_back(std::move(grow));
        }
        ASSERT_TRUE(runCommandStep(e->mixRecords(), step, nullptr, 0));
        e->drainRetired();  // off the applying thread's audit, as the level thread would
    }
    // One audited scope per pass proves that the steps were measured; without it, zero events
    // could simply mean that nothing was watched.
    EXPECT_EQ(audit.scopes.load(), 3u);
    EXPECT_EQ(audit.events.load(), 0u) << "allocations or frees while applying commands";
    EXPECT_EQ(e->mix.channels[0].rack.size(), 2u);
}

TEST(CommandStep, FullRetireRingHoldsTheBatchAndNeverRequeuesIt) {
    auto e = newEngine();
    CommandStep step;
    auto postRemove = [&](uint32_t id) {
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        e->control.commands.emplace_back(EngineCommand::RemoveNode{0, id, nullptr});
    };
    // Ids 100 to 107 are in no rack, so nothing is removed, yet each step still hands its spent
    // batch to the ring. Eight batches without a drain fill it.
    for (uint32_t i = 0; i < 8; ++i) {
        postRemove(100 + i);
        ASSERT_TRUE(runCommandStep(e->mixRecords(), step, nullptr, 0));
    }
    EXPECT_EQ(e->retirement.commandRetireRing.writeIndex.load(), 8u);

    e->mix.channels[0].rack.push_back(makeTestNode(5));
    postRemove(5);
    ASSERT_TRUE(runCommandStep(e->mixRecords(), step, nullptr, 0));  // applied; ring full, so held
    // The command has taken effect, but its batch stays with the step, which must keep the same
    // CommandStep between calls or lose track of it.
    EXPECT_EQ(step.held.size(), 1u);
    EXPECT_TRUE(e->mix.channels[0].rack.empty());

    e->setVolume(0, 0.5f);
    // The new command stays in the queue untouched, so it is delayed rather than lost.
    EXPECT_FALSE(runCommandStep(e->mixRecords(), step, nullptr, 0)) << "no new batch while one waits for the ring";
    EXPECT_EQ(e->control.commands.size(), 1u);

    // Draining makes room, and the next call does two things: it hands over the held batch, then
    // takes and applies the waiting volume change.
    e->drainRetired();
    ASSERT_TRUE(runCommandStep(e->mixRecords(), step, nullptr, 0));
    EXPECT_TRUE(step.held.empty());
    EXPECT_TRUE(e->control.commands.empty());
    EXPECT_EQ(e->mix.channels[0].volume, 0.5f);
    // Node 5 is still alive here, out of the rack but inside the batch now in the ring, so this
    // second drain lowers the count by exactly one.
    const int before = TestNode::alive;
    e->drainRetired();
    EXPECT_EQ(TestNode::alive, before - 1) << "the held batch's node is freed by the drain";
}

TEST(CommandStep, RunningEngineAppliesWithoutAllocating) {
    auto e = newEngine();
    AllocAuditTarget audit;
    e->mix.commandAudit = &audit;
    e->start(false);
    // The remainders by 7 and 12 repeat together only every 84 steps, so 200 steps reach every
    // pair of the two. Posting runs alongside the mix thread, so how the commands fall into
    // batches varies.
    for (int i = 0; i < 200; ++i) {
        e->setRouteGain(uint32_t(i % 7), uint32_t(i % 12), float(i) / 200.0f);
        e->setMute(uint32_t(i % 7), i & 1);
    }
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(e->control.engineMutex);
        return e->control.commands.empty();
    }));
    e->joinWorkers();
    // The number of scopes depends on timing, so the test asks only that there was one at all.
    EXPECT_GT(audit.scopes.load(), 0u);
    EXPECT_EQ(audit.events.load(), 0u);
}

}  // namespace

}  // namespace audio_engine_test
