// The meters' share of a pass and of a level tick: loudness of one output for
// a 480-frame pass, the per-pass publication, and the level thread's reads
// and texts (levels prefix, output_stats) on a fully measured engine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/server/levels_message.h"
#include "engine/server/loudness_messages.h"

namespace {
std::vector<float> toneBlock() {
    std::vector<float> block(960);
    for (size_t i = 0; i < 480; ++i) block[2 * i] = block[2 * i + 1] = 0.5f * float(std::sin(0.13 * double(i)));
    return block;
}

std::unique_ptr<AudioEngine> measuredEngine() {
    auto engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                                std::vector<DeviceInfo>{});
    const std::vector<float> block = toneBlock();
    // Ten minutes of history on every output, so the gated readings walk full rings.
    for (int pass = 0; pass < 60000; ++pass)
        for (uint32_t o = 0; o < 12; ++o) feedOutputLoudness(engine->mix.meters->output[o], block.data(), 960, 2, 1.0f);
    return engine;
}

void BM_OutputLoudnessPass(benchmark::State& state) {
    auto loudness = std::make_unique<OutputLoudness>();
    const std::vector<float> block = toneBlock();
    for (auto _ : state) feedOutputLoudness(*loudness, block.data(), 960, 2, 1.0f);
}
BENCHMARK(BM_OutputLoudnessPass);

void BM_PassMeterSteps(benchmark::State& state) {
    auto engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                                std::vector<DeviceInfo>{});
    const std::vector<float> block = toneBlock();
    for (auto _ : state) {
        // Every output fed, every route's unfed frames filled, meters published: a full pass's worth.
        settlePassMeters(engine->mix, 480);
        for (uint32_t o = 0; o < 12; ++o) measureOutputBlock(engine->mixRecords(), o, block.data(), 480, engine->mix.outputStage[o]);
        applyLoudnessResets(engine->mix, engine->settings);
        publishMeters(engine->mix, engine->published);
        settleRouteMeters(engine->mix, 480);
    }
}
BENCHMARK(BM_PassMeterSteps);

void BM_LevelsPrefix(benchmark::State& state) {
    auto engine = measuredEngine();
    std::string text;
    AsioDriverStatus asio;
    for (auto _ : state) {
        LevelsTickInputs tick;
        engine->takeInputMeters(tick.meters);
        engine->copyMixStatus(tick.status);
        text.clear();
        appendLevelsPrefix(text, *engine, tick, asio);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_LevelsPrefix);

void BM_OutputStats(benchmark::State& state) {
    auto engine = measuredEngine();
    for (auto _ : state) benchmark::DoNotOptimize(buildOutputStats(*engine));
}
BENCHMARK(BM_OutputStats)->Unit(benchmark::kMicrosecond);

void BM_OutputMomentary(benchmark::State& state) {
    auto engine = measuredEngine();
    for (auto _ : state) benchmark::DoNotOptimize(buildOutputMomentary(*engine));
}
BENCHMARK(BM_OutputMomentary);
}  // namespace
