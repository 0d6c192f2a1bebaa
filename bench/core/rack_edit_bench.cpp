// What a rack edit costs the mix thread: the command step that inserts and
// removes one node in a populated rack, and the one that adopts a rebuilt rack.
#include <benchmark/benchmark.h>

#include <mutex>

#include "engine/core/audio_engine.h"
#include "engine/core/control/command_step.h"

namespace {

// Ids run from 1 to nodes, so a caller can add a further node under a higher id without a clash.
void fillRack(AudioEngine& engine, CommandStep& step, uint32_t nodes) {
    for (uint32_t id = 1; id <= nodes; ++id) engine.addDspNode(0, 0, id, 1 << 30, false);
    runCommandStep(engine.mixRecords(), step, nullptr, 0);
    engine.drainRetired();
}

void BM_ApplyInsertAndRemove(benchmark::State& state) {
    AudioEngine engine({}, {}, {});
    CommandStep step;
    fillRack(engine, step, 16);
    for (auto _ : state) {
        state.PauseTiming();
        // Id 1000 lies outside the 1 to 16 given by fillRack and is removed again below, so each
        // timed insert starts from the same 16 nodes.
        engine.addDspNode(0, 0, 1000, 8, false);
        state.ResumeTiming();
        runCommandStep(engine.mixRecords(), step, nullptr, 0);
        state.PauseTiming();
        engine.removeDspNode(0, 1000);
        state.ResumeTiming();
        runCommandStep(engine.mixRecords(), step, nullptr, 0);
        state.PauseTiming();
        // Drained while the clock is paused, so the time covers just the two command steps.
        engine.drainRetired();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyInsertAndRemove);

void BM_ApplyRebuiltRack(benchmark::State& state) {
    const uint32_t nodes = uint32_t(state.range(0));
    AudioEngine engine({}, {}, {});
    CommandStep step;
    fillRack(engine, step, nodes);
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The inner block releases the mutex before the timed step runs.
            std::lock_guard<std::mutex> lock(engine.control.engineMutex);
            AudioEngine::FreshNodes none;
            engine.rebuildRack(0, none, nodes + 32);
        }
        state.ResumeTiming();
        runCommandStep(engine.mixRecords(), step, nullptr, 0);
        state.PauseTiming();
        engine.drainRetired();
        state.ResumeTiming();
    }
    // No fresh nodes were passed to the rebuilds, so the count must not change: with Arg(33),
    // channel 0 must still hold 33.
    if (engine.mix.channels[0].rack.size() != nodes) state.SkipWithError("the rebuilt rack lost nodes");
}
BENCHMARK(BM_ApplyRebuiltRack)->Arg(8)->Arg(33)->Arg(64);

}  // namespace
