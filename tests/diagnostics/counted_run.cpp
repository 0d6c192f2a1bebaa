/*
 * Builds an engine and its server on the manual clock, drives them pass by pass and gives back the
 * texts in which their counts appear. begin() comes first: it makes the first pass, has the
 * streams adopted and puts the tone ahead of the lane's reader. From then on run() moves the clock
 * one tick at a time, waits for the mix pass, calls afterPass, feeds the lane and ticks the
 * monitor and drop watch. putPacedVoice and putHostedPlugin each assign afterPass, so the later of
 * the two replaces the other's wait. The text helpers at the end pick one line or value out of
 * report() and levels().
 */
#include "tests/diagnostics/counted_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/diagnostics/health_report.h"
#include "engine/persona/persona_stage.h"
#include "engine/server/drop_watch_host.h"
#include "engine/server/levels_message.h"
#include "engine/server/plugin_block.h"
#include "platform/sim/driver_endpoints.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/impulse_timing.h"
#include "tests/support/silent_rvc_stream.h"
#include "tests/support/wait_for.h"

namespace counted_run {

// ticking is the opposite of levelThread, so the monitor and drop watch are ticked either by the
// server's thread or by run(), not by both.
CountedRun::CountedRun(bool levelThread)
    : ticking(!levelThread), player(0, SourceSpec{"sine", 1000.0, 0.5, ""}, 48000, 0.0) {
    engine = EngineSimTest::newEngine();
    engine->start(true);
    EXPECT_EQ(engine->bindBusSource(kMic, impulse_timing::kUsbMic, false, -1, 0), 0);
    engine->setOutputDevice(kSpeakersStrip, impulse_timing::kSpeakers);
    engine->setRoute(kMic, kSpeakersStrip, true);
    engine->setRoute(kMic, kMicBus, true);
    EXPECT_EQ(engine->bindBusSource(kSource, virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0), 0);
    engine->setRoute(kSource, kSourceBus, true);
    engine->setRoute(kSource, kSpeakersStrip, true);
    engine->addDspNode(int32_t(kSource), kGainNodeType, kGainNode, 0, false);
    server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                            R"({"type":"no_asio"})", engine.get());
    server->diagnosticOutput.sink = [](bool, const std::string&) {};
    // Long after the engine started, so nothing settles for that reason.
    server->streamWatch->engineStartMs -= 60'000;
    server->dropWatchPending.store(true);
    if (levelThread) {
        EXPECT_TRUE(server->start());
    }
}

// The server was built on a raw pointer to the engine, so it is stopped and destroyed while the
// engine still exists.
CountedRun::~CountedRun() {
    EngineSimTest::stopOnManualClock(*engine);
    server->stop();
    server.reset();
    engine.reset();
}

// Failures are added without leaving the caller, which has to check the result: after false the
// lane has not been pumped.
bool CountedRun::begin() {
    if (!EngineSimTest::firstPass(*engine)) {
        ADD_FAILURE() << "the mix thread made no first pass: " << engine->mixPassCount() << " passes, "
                      << engine->published.health.clock.ticks.read() << " ticks";
        return false;
    }
    if (!EngineSimTest::adoptStreams(*engine, {kMic}, {kSpeakersStrip})) {
        const StreamHandOver& streams = engine->handOver.streams;
        ADD_FAILURE() << "the streams were not adopted: mic offered "
                      << (streams.inputs[kMic].offered.load() != nullptr) << " active "
                      << streams.inputs[kMic].active.load() << ", speakers offered "
                      << (streams.outputs[kSpeakersStrip].offered.load() != nullptr) << " active "
                      << streams.outputs[kSpeakersStrip].active.load() << ", " << engine->mixPassCount()
                      << " passes";
        return false;
    }
    player.pump();
    return true;
}

// A fatal assertion here ends only run(), so callers wrap the call in ASSERT_NO_FATAL_FAILURE. One
// inside afterPass ends only that callback, and the remaining passes still go on.
void CountedRun::run(int passes) {
    for (int i = 0; i < passes; ++i) {
        // Read before the tick, so that a pass finished inside tick() already satisfies the wait
        // below.
        const uint64_t before = engine->mixPassCount();
        EngineSimTest::tick();
        // A mix thread woken by one of its events between two ticks is not
        // waiting on the clock when it moves, so the tick does not wait for
        // its pass; it takes the pass once it waits again.
        ASSERT_TRUE(waitFor([&] { return engine->mixPassCount() > before; }, std::chrono::seconds(60)));
        // Waits for the engine's other threads before the level tick, so the drop watch sees what
        // they counted for this pass.
        if (afterPass) afterPass();
        player.pump();
        if (ticking) levelTick();
    }
}

void CountedRun::levelTick() {
    server->monitorTick("timer", "", 480);
    MeterLevels meters;
    MixStatus status;
    engine->takeInputMeters(meters);
    engine->copyMixStatus(status);
    dropWatchTick(*server, meters, status);
}

// The 60.0 is fixed whatever time the passes covered, which keeps the "health 60s" line heads the
// same from test to test.
std::string CountedRun::report() {
    return buildHealthReport(engine.get(), server->counterTable.get(), 60.0, 0.0);
}

std::string CountedRun::levels() {
    LevelsTickInputs tick;
    tick.routes = engine->routeCounters();
    std::string text;
    AsioDriverStatus asio;
    appendLevelsPrefix(text, *engine, tick, asio);
    return text;
}

namespace {

// 2.5 samples at 40 kHz for each at 16 kHz.
class PacedConverter final : public SilentRvcStream {
public:
    // Counts in half samples so that odd input loses nothing: 3 samples add 15 halves, giving 7
    // ready and 1 left over, and the next 3 make 16, giving 8. That is 15 samples out for 6 in.
    void push(const float*, int count) override {
        // A stalled push drops its input and counts no block, but samples that are already ready
        // can still be pulled.
        if (PacedVoice::stalled.load()) return;
        halves += 5 * count;
        ready += halves / 2;
        halves %= 2;
        blocks += 1;
    }
    // Hands out at most what is ready, so the result falls short of maxCount, down to 0, once a
    // stall has drained it. The constant 0.25 keeps the voice from sounding like silence.
    int pull(float* destination, int maxCount) override {
        const int n = std::min(ready, maxCount);
        std::fill(destination, destination + n, 0.25f);
        ready -= n;
        return n;
    }
    int outputAvailable() const override { return ready; }
    // Reports the blocks since the last call and starts again from 0: three pushes give count 3,
    // worst 1 ms and sum 3 ms.
    void takeTiming(uint32_t& count, double& worstMs, double& sumMs) override {
        count = blocks;
        worstMs = blocks ? 1.0 : 0.0;
        sumMs = double(blocks);
        blocks = 0;
    }

private:
    // 0 or 1 between pushes: the half sample still owed.
    int halves = 0;
    int ready = 0;
    uint32_t blocks = 0;
};

}  // namespace

void putPacedVoice(CountedRun& run, uint32_t channel) {
    // The flag is shared by the whole process, so a stall left by an earlier test is cleared here.
    PacedVoice::stalled = false;
    const RvcStream::Maker previous = RvcStream::replaceMaker(
        [](const RvcStreamConfig&) { return std::unique_ptr<RvcStream>(new PacedConverter); });
    PersonaConfig config;
    config.blockMs = 60.0;  // 180 ms queued ahead of the first pass
    PersonaStageHandle stage = PersonaStage::create(config, 48000, true, nullptr, 0, nullptr);
    // Restored before the assertion, so that a failed create() does not leave the paced maker in
    // place for later tests.
    RvcStream::replaceMaker(previous);
    ASSERT_TRUE(stage);
    // Taken before the handle is moved into the engine, because afterPass needs the stage later.
    const PersonaStage* voice = stage.get();
    run.engine->retireStageDetached(run.engine->swapInStage(int(channel), std::move(stage)));
    // A worker pass that began after the mix pass wrote its input, and ended.
    run.afterPass = [voice] {
        const uint64_t passes = voice->workerPasses();
        // One more pass is not enough, since it may have begun before the input was written. With
        // 7 read, pass 8 may be such a pass, but pass 9 begins after 8 has ended.
        ASSERT_TRUE(waitFor([&] { return voice->workerPasses() >= passes + 2; }, std::chrono::seconds(60)));
    };
}

namespace {

// The node's link while its child is loaded and prepared at the channel's
// format with nothing left to prepare, else null.
WorkerProcessLink* preparedLink(CountedRun& run, uint32_t channel) {
    EngineServer& server = *run.server;
    const AudioEngine& engine = *run.engine;
    // Held for all the checks but released on return, so the caller uses the link without it and
    // relies on nothing retiring the link meanwhile.
    std::lock_guard<std::mutex> lock(server.pluginHostMutex);
    WorkerProcessLink* link = server.pluginHost.linkOfNode(kPluginNode);
    if (!link || !link->isLoaded() || !link->unpreparedIds().empty() || link->loadUnpreparedPending()) return nullptr;
    for (const PluginRun& r : server.pluginHost.runList())
        if (r.link.get() == link && r.prepareInFlight) return nullptr;
    const uint32_t block = uint32_t(pluginBlockFrames(int32_t(engine.channelBlockFrames(channel))));
    const uint32_t counted = engine.channelPluginChannels(channel);
    // A channel that reports 0 plugin channels is matched against a link prepared for 2.
    const bool sized = link->preparedBlock() == block && link->preparedChannels() == (counted > 0 ? counted : 2);
    return sized ? link : nullptr;
}

// What reconcilePass carries from one call to the next, and the passes counted towards the next
// call. It is held by shared_ptr so that copies of the afterPass callback work on the same state.
struct ReconcileState {
    bool settled = false;
    bool waiting = false;
    uint64_t generation = 0;
    int passes = 0;
};

}  // namespace

void putHostedPlugin(CountedRun& run, uint32_t channel) {
    // The child opens no window on the display of the machine the tests run on.
    setenv("DISPLAY", "unix:65535", 1);
    EngineServer& server = *run.server;
    server.pluginWorkerProgram = builtProgram("vocari-engine");
    {
        // Lock order is rackMutex, then pluginHostMutex. The host lock ends with its block, before
        // rebuildChannelRuns is handed the rack lock that is still held.
        std::unique_lock<std::mutex> rackLock(server.rackMutex);
        run.engine->addDspNode(int32_t(channel), kPluginNodeType, kPluginNode, 0, false);
        {
            std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
            run.engine->attachPluginHost(int32_t(channel), int32_t(kPluginNode), nullptr,
                                         std::string(VOCARI_FIXTURE_DIR) + "/VocariFixtureGain.vst3");
        }
        server.rebuildChannelRuns(int32_t(channel), rackLock);
    }
    // A child starts in the machine's own time, however busy it is.
    ASSERT_TRUE(waitFor([&] { return preparedLink(run, channel) != nullptr; }, std::chrono::seconds(60)));
    const auto state = std::make_shared<ReconcileState>();
    run.afterPass = [&run, channel, state] {
        // The count goes up first, so the check runs on passes 10, 20 and 30, not on the first.
        if (++state->passes % 10 == 0) run.server->reconcilePass(state->settled, state->generation, state->waiting);
        // Null while a changed format still awaits its new prepare; the pass then goes on without
        // waiting for the child.
        WorkerProcessLink* link = preparedLink(run, channel);
        // Links are retired only by the reconcile pass above, on this thread.
        if (link) {
            ASSERT_TRUE(waitFor([&] { return link->childOutputSeq() >= link->sentInputSeq(); }));
        }
    };
}

// Without a line break after the match, the rest of the text is returned, as substr cuts an
// overlong count at the end.
std::string lineOf(const std::string& text, const std::string& head) {
    const size_t at = text.find(head);
    if (at == std::string::npos) return {};
    return text.substr(at, text.find('\n', at) - at);
}

// The blank put before a report key keeps "skips=" from matching inside "padding_fail_skips=". A
// levels member starts with its own quote and needs none.
std::string valueOf(const std::string& text, const std::string& key) {
    const bool member = !key.empty() && key.front() == '"';
    const size_t at = text.find(member ? key : " " + key);
    if (at == std::string::npos) return {};
    // Skips the added blank as well: in "a=1 skips=4" the match for "skips=" is at 3, so the value
    // starts at 3 + 6 + 1 = 10.
    const size_t start = at + key.size() + (member ? 0 : 1);
    return text.substr(start, text.find_first_of(" ,}", start) - start);
}

bool isNumber(const std::string& text) {
    // strtod on an empty text would stop at its terminator and pass the last check. A "-" fails
    // there, because nothing is converted.
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0';
}

}  // namespace counted_run
