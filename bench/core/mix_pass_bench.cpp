// One mix pass without its wait: an empty pass (no driver), and a pass that
// writes all six buses to the simulated driver (one WRITE_BUS_V2 each).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "engine/core/audio_engine.h"
#include "engine/core/mix/mix_thread.h"
#include "platform/sim/virtual_driver.h"
#include "bench/core/bench_sim_root.h"

namespace {

void BM_EmptyMixPass(benchmark::State& state) {
    AudioEngine engine({}, {}, {});
    engine.prepare(false);
    MixThreadContext context;
    setUpMixThread(engine.mixRecords(), context);
    for (auto _ : state) runMixPass(engine.mixRecords(), context, false);
    tearDownMixThread(engine.mixRecords(), context);
}
BENCHMARK(BM_EmptyMixPass);

void BM_MixPassWritingSixBuses(benchmark::State& state) {
    BenchSimRoot root;
    AudioEngine engine({}, {}, {});
    engine.prepare(true);
    MixThreadContext context;
    setUpMixThread(engine.mixRecords(), context);
    for (uint32_t bus = 0; bus < 6; ++bus) {
        engine.setRoute(bus, 6 + bus, true);
        engine.setTestOutputPattern(6 + bus, true);
    }
    runMixPass(engine.mixRecords(), context, false);
    for (auto _ : state) {
        // Passes of the usual 480 frames: the clock is moved back by the time not waited.
        engine.mix.mixClock.lastTickQpc -= 100000;
        runMixPass(engine.mixRecords(), context, false);
    }
    state.counters["writes_per_pass"] = double(engine.published.health.bus[0].v2Attempts.read()) / double(state.iterations());
    tearDownMixThread(engine.mixRecords(), context);
}
BENCHMARK(BM_MixPassWritingSixBuses);

}  // namespace
