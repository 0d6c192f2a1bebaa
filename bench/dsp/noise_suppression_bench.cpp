// The noise suppression node against RNNoise called directly (the bare
// library on input already in its 16-bit scale), side by side on the same 10 s
// of mono voice with noise at 48 kHz: syllables over white noise for 7 s, then
// 3 s of the noise alone. One benchmark runs a warm-up pass of each, then
// rounds that alternate which side goes first; only the node's process calls
// and the library's rnnoise_process_frame calls are timed, every copy of the
// signal sits outside. Reports each side's median CPU per 10 ms frame
// (node_ms_per_frame, ref_ms_per_frame; the node's target is 0.7 ms), their
// ratio, the load average (load1), and how far each turns the noise-only
// stretch down (node_reduction_db, ref_reduction_db: output against input,
// each side's latency allowed for).
#include <benchmark/benchmark.h>
#include <rnnoise.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/dsp/side_by_side_run.h"
#include "engine/dsp/node_factory.h"
#include "tests/support/voiced_signal.h"

namespace {

using side_by_side::kRate;
using side_by_side::kSeconds;
constexpr int kFrame = 480;
constexpr int kFrames = kRate * kSeconds;
constexpr int kNoiseOnlyFrom = kRate * 7;
// The two sides differ by well under 1%, which nine rounds on a shared machine
// could not resolve: their medians moved by several percent from run to run.
constexpr int kRounds = 21;
// RNNoise's scale: 1.0 full scale is 32768.
constexpr float kPcmScale = 32768.0f;
// The library's output lags its input by two frames.
constexpr int kLibraryDelay = 2 * kFrame;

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

double rmsDb(const std::vector<float>& x, int from, int to, float scale) {
    double sum = 0.0;
    for (int i = from; i < to; ++i) sum += double(x[size_t(i)] / scale) * (x[size_t(i)] / scale);
    return 10.0 * std::log10(sum / double(to - from) + 1e-30);
}

// The last 2.5 s of the noise-only stretch, after the suppressor has settled,
// read `delay` frames late on the output (kept in `scale`).
double reductionDb(const std::vector<float>& out, int delay, float scale) {
    const int from = kNoiseOnlyFrom + kRate / 2 - delay, to = kFrames - delay;
    return rmsDb(benchSignal(), from, to, 1.0f) - rmsDb(out, from + delay, to + delay, scale);
}

// The node as a chain runs it: in place on the signal, 10 ms blocks.
side_by_side::Side nodeSide(DspNode& node, std::vector<float>& work) {
    return {[&work] { std::copy(benchSignal().begin(), benchSignal().end(), work.begin()); },
            [&node, &work] {
                for (int at = 0; at < kFrames; at += kFrame) node.process(work.data() + at, kFrame, 1, kRate);
                benchmark::DoNotOptimize(work.data());
            }};
}

// The library alone on input scaled once up front, writing into its own buffer.
side_by_side::Side librarySide(DenoiseState& st, const std::vector<float>& scaledIn, std::vector<float>& out) {
    return {[] {},
            [&st, &scaledIn, &out] {
                for (int at = 0; at < kFrames; at += kFrame)
                    rnnoise_process_frame(&st, out.data() + at, scaledIn.data() + at);
                benchmark::DoNotOptimize(out.data());
            }};
}

void BM_NoiseSuppression(benchmark::State& state) {
    std::unique_ptr<DspNode> node = makeDspNode(5, 1);
    DenoiseState* st = rnnoise_create(nullptr);
    if (!node || node->latencySamples(kRate) == 0 || !st) {
        rnnoise_destroy(st);
        state.SkipWithError("the noise suppression node or RNNoise is not ready");
        return;
    }
    std::vector<float> work(benchSignal().size()), scaledIn(benchSignal().size()), libraryOut(benchSignal().size());
    std::transform(benchSignal().begin(), benchSignal().end(), scaledIn.begin(), [](float x) { return x * kPcmScale; });
    const side_by_side::Side nodeRun = nodeSide(*node, work), libraryRun = librarySide(*st, scaledIn, libraryOut);
    side_by_side::runRounds(state, nodeRun, &libraryRun, kRounds);
    rnnoise_destroy(st);

    // runRounds reports ms per second of audio; a second holds 100 frames.
    state.counters["node_ms_per_frame"] = state.counters["node_ms_per_audio_s"] / 100.0;
    state.counters["ref_ms_per_frame"] = state.counters["ref_ms_per_audio_s"] / 100.0;
    state.counters.erase("node_ms_per_audio_s");
    state.counters.erase("ref_ms_per_audio_s");
    state.counters["node_reduction_db"] = reductionDb(work, node->latencySamples(kRate), 1.0f);
    state.counters["ref_reduction_db"] = reductionDb(libraryOut, kLibraryDelay, kPcmScale);
}
BENCHMARK(BM_NoiseSuppression)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
