#pragma once
// What the effect benchmarks share so a node and its LADSPA reference are
// timed on the same audio in the same way: one 10 s stereo signal at 48 kHz
// in 480-frame blocks, and the cost reported as CPU per second of audio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/voiced_signal.h"

#ifdef VOCARI_REF_LADSPA
#include "bench/dsp/ladspa_reference.h"
#endif

namespace side_by_side {

constexpr int kRate = 48000;
constexpr int kBlock = 480;
constexpr int kSeconds = 10;

// 250 ms syllables: 170 ms of voice near -8 dBFS, then 80 ms of hiss at -30
// dBFS, so gates open and close and echoes and reverbs have starts and tails.
inline const std::vector<float>& voiceWithHiss() {
    static const std::vector<float> stereo = [] {
        const int frames = kRate * kSeconds;
        const std::vector<float> voice = voicedSignal(
            kRate, frames, [](int i) { return 110.0 + 20.0 * ((i / kRate) % 5); }, vowelA(), 0.4f);
        std::vector<float> out(size_t(frames) * 2);
        uint32_t noise = 1;
        for (int i = 0; i < frames; ++i) {
            const bool voiced = (i % (kRate / 4)) < kRate * 17 / 100;
            noise = noise * 1664525u + 1013904223u;
            const float hiss = (float(noise >> 8) / float(1u << 24) - 0.5f) * 0.063f;
            const float s = voiced ? voice[size_t(i)] : hiss;
            out[size_t(2 * i)] = s;
            out[size_t(2 * i + 1)] = 0.9f * s;
        }
        return out;
    }();
    return stereo;
}

// CPU time over audio time: milliseconds per second of audio, and percent of one core.
inline void reportCost(benchmark::State& state) {
    const auto invertedRate = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    state.counters["ms_cpu_per_audio_s"] = benchmark::Counter(kSeconds / 1000.0, invertedRate);
    state.counters["pct_core"] = benchmark::Counter(kSeconds / 100.0, invertedRate);
}

// Runs `process` over the whole signal, one interleaved stereo block at a time.
template <class Process>
void runBlocks(benchmark::State& state, Process&& process) {
    std::vector<float> work = voiceWithHiss();
    for (auto _ : state) {
        work = voiceWithHiss();
        for (size_t at = 0; at + size_t(kBlock) * 2 <= work.size(); at += size_t(kBlock) * 2)
            process(work.data() + at);
        benchmark::DoNotOptimize(work.data());
    }
    reportCost(state);
}

#ifdef VOCARI_REF_LADSPA
// Times a LADSPA plugin set by control-name prefixes; a missing plugin or
// control reports an error instead of a time.
inline void runReference(benchmark::State& state, const char* library, const char* label,
                         const std::vector<std::pair<const char*, float>>& controls) {
    std::unique_ptr<LadspaReference> ref = LadspaReference::open(library, label, kRate, kBlock);
    if (!ref) {
        state.SkipWithError((std::string("reference plugin missing: ") + library + " " + label).c_str());
        return;
    }
    for (const auto& [prefix, value] : controls)
        if (!ref->setControl(prefix, value)) {
            state.SkipWithError((std::string("reference has no control ") + prefix).c_str());
            return;
        }
    runBlocks(state, [&](float* block) { ref->process(block, kBlock); });
}
#endif

}  // namespace side_by_side
