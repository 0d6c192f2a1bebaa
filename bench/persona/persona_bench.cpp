// A built-in voice on a channel. BM_EnableVoiceSwap: time from a persona
// request to the swap that puts the voice live (target: within 100 ms), with
// the mix loop running beside it under the allocation audit (mix_alloc_events
// must stay 0); the worst request is split into its wait for the worker
// (wake_ms), the stage build with its warm-up (build_ms) and the hand-off.
// BM_BuildStage: that build alone, without the loops beside it.
// BM_LiveStage_void / BM_CatalogChain_void: the mix-thread cost of the
// heaviest catalog voice as a live persona stage, side by side with the same
// voice run as the catalog applies it (the reference).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/dsp/side_by_side_run.h"
#include "engine/base/alloc_audit.h"
#include "engine/core/audio_engine.h"
#include "engine/core/channels/persona_input.h"
#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/voice_catalog.h"

namespace {

using namespace side_by_side;

PersonaConfig catalogVoice(const char* id) {
    PersonaConfig c;
    c.dspMode = true;
    c.dspVoiceId = id;
    c.voiceId = id;
    c.blockMs = 100.0;
    return c;
}

void BM_EnableVoiceSwap(benchmark::State& state) {
    AudioEngine engine({}, {}, {});
    engine.handOver.mixRunning.store(1);
    engine.persona.workerRunning.store(true);
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> buildStartNs{0}, buildEndNs{0};
    auto nowNs = [] { return Clock::now().time_since_epoch().count(); };
    engine.persona.stageFactory = [&](const PersonaConfig& config, int rate, bool directMl,
                                      std::shared_ptr<RvcSharedPool> pool) {
        buildStartNs.store(nowNs());
        PersonaStageHandle stage = PersonaStage::create(config, rate, directMl, nullptr, 0, std::move(pool));
        buildEndNs.store(nowNs());
        return stage;
    };
    engine.voiceWorker = std::thread(AudioEngine::voiceBuildWorker, &engine);
    AllocAuditTarget audit;
    std::atomic<bool> stop{false};
    // The mix loop: one 480-frame block every millisecond (faster than real
    // time, so the worker's two-pass acknowledgement is never the bottleneck).
    std::thread mix([&] {
        std::vector<float> block(960, 0.1f);
        while (!stop.load()) {
            {
                AllocAuditScope scope(&audit);
                pullStripInput(engine.persona, 0, block.data(), 480, 2);
            }
            engine.handOver.mixPassCount.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const char* voices[] = {"robot", "void"};
    double worstMs = 0.0, worstWakeMs = 0.0, worstBuildMs = 0.0;
    int turn = 0;
    for (auto _ : state) {
        const uint32_t swaps = engine.persona.stageSwapCount[0].load();
        const int64_t start = nowNs();
        engine.requestPersona(0, catalogVoice(voices[turn++ & 1]));
        // Polled with short sleeps: a spinning reader would take from the
        // worker the very CPU time whose shortage the figure is meant to show.
        while (engine.persona.stageSwapCount[0].load() == swaps)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double ms = double(nowNs() - start) / 1e6;
        state.SetIterationTime(ms / 1000.0);
        if (ms > worstMs) {
            worstMs = ms;
            worstWakeMs = double(buildStartNs.load() - start) / 1e6;
            worstBuildMs = double(buildEndNs.load() - buildStartNs.load()) / 1e6;
        }
    }
    stop.store(true);
    mix.join();
    engine.joinWorkers();
    engine.waitForRetiredStages();
    state.counters["worst_ms"] = worstMs;
    state.counters["wake_ms"] = worstWakeMs;
    state.counters["build_ms"] = worstBuildMs;
    state.counters["target_ms"] = 100.0;
    state.counters["mix_alloc_events"] = double(audit.events.load());
    state.counters["mix_passes"] = double(audit.scopes.load());
}
BENCHMARK(BM_EnableVoiceSwap)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The build the swap waits on, alone: a catalog voice's stage with its warm-up.
void BM_BuildStage(benchmark::State& state, const char* id) {
    for (auto _ : state) {
        PersonaStageHandle stage = PersonaStage::create(catalogVoice(id), kRate, true, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(stage.get());
    }
}
BENCHMARK_CAPTURE(BM_BuildStage, void, "void")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildStage, robot, "robot")->Unit(benchmark::kMillisecond);

void BM_LiveStage_void(benchmark::State& state) {
    PersonaStageHandle stage = PersonaStage::create(catalogVoice("void"), kRate, true, nullptr, 0, nullptr);
    runBlocks(state, [&](float* block) { stage->process(block, kBlock, 2); });
}
BENCHMARK(BM_LiveStage_void)->Unit(benchmark::kMillisecond);

void BM_CatalogChain_void(benchmark::State& state) {
    AppliedVoice chain = applyVoice(*findVoice(voiceCatalog(), "void"));
    runBlocks(state, [&](float* block) {
        modulateVoice(chain, kBlock, kRate);
        for (auto& node : chain.nodes) runDspNode(*node, block, kBlock, 2, kRate);
    });
}
BENCHMARK(BM_CatalogChain_void)->Unit(benchmark::kMillisecond);

}  // namespace
