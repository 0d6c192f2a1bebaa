// The noise suppression node against RNNoise called directly (the bare
// library, framing and scaling done by the caller), on the same 10 s of mono
// voice with noise at 48 kHz: syllables over white noise for 7 s, then 3 s of
// the noise alone. Reports CPU per 10 ms frame (ms_per_frame; the node's
// target is 0.7 ms) and how far the noise-only stretch is turned down
// (reduction_db, output against input, the node's latency allowed for).
#include <benchmark/benchmark.h>
#include <rnnoise.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dsp/node_factory.h"
#include "tests/support/voiced_signal.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;
constexpr int kSeconds = 10;
constexpr int kFrames = kRate * kSeconds;
constexpr int kNoiseOnlyFrom = kRate * 7;

const std::vector<float>& benchSignal() {
    static const std::vector<float> mono = [] {
        const std::vector<float> voice = voicedSignal(
            kRate, kFrames, [](int i) { return 110.0 + 20.0 * ((i / kRate) % 5); }, vowelA(), 0.4f);
        std::vector<float> out(static_cast<size_t>(kFrames));
        uint32_t noise = 1;
        for (int i = 0; i < kFrames; ++i) {
            const bool voiced = i < kNoiseOnlyFrom && (i % (kRate / 4)) < kRate * 17 / 100;
            noise = noise * 1664525u + 1013904223u;
            const float hiss = (float(noise >> 8) / float(1u << 24) - 0.5f) * 0.063f;  // about -35 dBFS rms
            out[size_t(i)] = (voiced ? voice[size_t(i)] : 0.0f) + hiss;
        }
        return out;
    }();
    return mono;
}

double rmsDb(const std::vector<float>& x, int from, int to) {
    double sum = 0.0;
    for (int i = from; i < to; ++i) sum += double(x[size_t(i)]) * x[size_t(i)];
    return 10.0 * std::log10(sum / double(to - from) + 1e-30);
}

// The last 2.5 s of the noise-only stretch, after the suppressor has settled,
// read `delay` frames late on the output.
double reductionDb(const std::vector<float>& out, int delay) {
    const std::vector<float>& in = benchSignal();
    const int from = kNoiseOnlyFrom + kRate / 2 - delay, to = kFrames - delay;
    return rmsDb(in, from, to) - rmsDb(out, from + delay, to + delay);
}

void report(benchmark::State& state, const std::vector<float>& out, int delay) {
    const auto perFrame = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    state.counters["ms_per_frame"] = benchmark::Counter(kFrames / kFrame / 1000.0, perFrame);
    state.counters["reduction_db"] = reductionDb(out, delay);
}

void BM_NoiseSuppression_Vocari(benchmark::State& state) {
    std::unique_ptr<DspNode> node = makeDspNode(5, 1);
    if (!node || node->latencySamples(kRate) == 0) {
        state.SkipWithError("the noise suppression node is not ready");
        return;
    }
    std::vector<float> work;
    for (auto _ : state) {
        work = benchSignal();
        for (int at = 0; at < kFrames; at += kFrame) node->process(work.data() + at, kFrame, 1, kRate);
        benchmark::DoNotOptimize(work.data());
    }
    report(state, work, node->latencySamples(kRate));
}
BENCHMARK(BM_NoiseSuppression_Vocari)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_NoiseSuppression_RNNoiseDirect(benchmark::State& state) {
    DenoiseState* st = rnnoise_create(nullptr);
    if (!st) {
        state.SkipWithError("rnnoise_create failed");
        return;
    }
    std::vector<float> work(static_cast<size_t>(kFrames));
    float in[kFrame], out[kFrame];
    for (auto _ : state) {
        const std::vector<float>& signal = benchSignal();
        for (int at = 0; at < kFrames; at += kFrame) {
            for (int i = 0; i < kFrame; ++i) in[i] = signal[size_t(at + i)] * 32768.0f;
            rnnoise_process_frame(st, out, in);
            for (int i = 0; i < kFrame; ++i) work[size_t(at + i)] = out[i] / 32768.0f;
        }
        benchmark::DoNotOptimize(work.data());
    }
    rnnoise_destroy(st);
    // The library's output lags its input by two frames.
    report(state, work, 2 * kFrame);
}
BENCHMARK(BM_NoiseSuppression_RNNoiseDirect)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
