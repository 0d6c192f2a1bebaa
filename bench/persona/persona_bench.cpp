// A built-in voice on a channel. BM_EnableVoiceSwap: time from a persona
// request to the swap that puts the voice live (target: within 100 ms), with
// the mix loop running beside it under the allocation audit (mix_alloc_events
// must stay 0). BM_LiveStage_void / BM_CatalogChain_void: the mix-thread
// cost of the heaviest catalog voice as a live persona stage, side by side
// with the same voice run as the catalog applies it (the reference).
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
    double worstMs = 0.0;
    int turn = 0;
    for (auto _ : state) {
        const uint32_t swaps = engine.persona.stageSwapCount[0].load();
        const auto start = std::chrono::steady_clock::now();
        engine.requestPersona(0, catalogVoice(voices[turn++ & 1]));
        while (engine.persona.stageSwapCount[0].load() == swaps) std::this_thread::yield();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(ms / 1000.0);
        worstMs = std::max(worstMs, ms);
    }
    stop.store(true);
    mix.join();
    engine.joinWorkers();
    engine.waitForRetiredStages();
    state.counters["worst_ms"] = worstMs;
    state.counters["target_ms"] = 100.0;
    state.counters["mix_alloc_events"] = double(audit.events.load());
    state.counters["mix_passes"] = double(audit.scopes.load());
}
BENCHMARK(BM_EnableVoiceSwap)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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
