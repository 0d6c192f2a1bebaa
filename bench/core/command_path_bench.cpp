// The command path under load: control threads post setter calls while the
// mix thread's command step drains the queue, either continuously (the worst
// contention) or at the mix thread's 10 ms cadence.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/control/command_step.h"

namespace {

void BM_PostSettersWhileDraining(benchmark::State& state) {
    const auto drainPeriod = std::chrono::microseconds(state.range(0));
    AudioEngine engine({}, {}, {});
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> steps{0};
    std::thread drainer([&] {
        CommandStep step;
        while (!stop.load(std::memory_order_relaxed)) {
            if (runCommandStep(engine.mixRecords(), step, nullptr, 0)) steps.fetch_add(1, std::memory_order_relaxed);
            if (drainPeriod.count() > 0) std::this_thread::sleep_for(drainPeriod);
        }
    });

    constexpr int kCalls = 10000;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            const uint32_t ch = uint32_t(i % 7), out = uint32_t(i % 12);
            switch (i & 3) {
            case 0: engine.setRouteGain(ch, out, float(i & 255) / 256.0f); break;
            case 1: engine.setVolume(ch, 0.5f); break;
            case 2: engine.setRoute(ch, out, (i & 8) != 0); break;
            default: engine.setChannelOffset(ch, i & 1023); break;
            }
        }
        // Let the apply side catch up, untimed, so every iteration starts from an empty queue.
        state.PauseTiming();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(engine.control.engineMutex);
                if (engine.control.commands.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.ResumeTiming();
    }
    stop = true;
    drainer.join();
    state.SetItemsProcessed(state.iterations() * kCalls);
    state.counters["apply_steps"] = double(steps.load());
}
BENCHMARK(BM_PostSettersWhileDraining)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The apply side alone: one step taking and applying a batch of 256 commands.
void BM_ApplyBatchOf256(benchmark::State& state) {
    AudioEngine engine({}, {}, {});
    CommandStep step;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 256; ++i) engine.setRouteGain(uint32_t(i % 7), uint32_t(i % 12), 0.5f);
        state.ResumeTiming();
        runCommandStep(engine.mixRecords(), step, nullptr, 0);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_ApplyBatchOf256);

}  // namespace
