#pragma once
// What the effect benchmarks share so a node and its LADSPA reference are
// timed on the same audio in the same way: one 10 s stereo signal at 48 kHz
// in 480-frame blocks, and the cost reported as CPU per second of audio.
// Pairs run in one benchmark: a warm-up pass each, then rounds that alternate
// which side goes first, every input copy outside the timed region, and the
// medians of the rounds reported with their ratio and the machine's load.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "tests/support/voiced_signal.h"

#ifdef VOCARI_REF_LADSPA
#include "bench/dsp/ladspa_reference.h"
#endif

namespace side_by_side {

constexpr int kRate = 48000;
constexpr int kBlock = 480;
constexpr int kSeconds = 10;
constexpr int kRounds = 7;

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

// The same signal as two planar channels, for references that take them.
inline const std::vector<float>& voiceWithHissChannel(int channel) {
    static const std::vector<float> planar[2] = {[] {
                                                     std::vector<float> c(voiceWithHiss().size() / 2);
                                                     for (size_t i = 0; i < c.size(); ++i) c[i] = voiceWithHiss()[2 * i];
                                                     return c;
                                                 }(),
                                                 [] {
                                                     std::vector<float> c(voiceWithHiss().size() / 2);
                                                     for (size_t i = 0; i < c.size(); ++i)
                                                         c[i] = voiceWithHiss()[2 * i + 1];
                                                     return c;
                                                 }()};
    return planar[channel];
}

// CPU time of the calling thread: a round preempted by another process on
// this shared machine is not charged for the time it waited.
inline double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The one-minute load average, reported beside every figure.
inline double loadAverage() {
    double load = -1.0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
        std::fclose(f);
    }
    return load;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// CPU time over audio time: milliseconds per second of audio, and percent of one core.
inline void reportCost(benchmark::State& state) {
    const auto invertedRate = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    state.counters["ms_cpu_per_audio_s"] = benchmark::Counter(kSeconds / 1000.0, invertedRate);
    state.counters["pct_core"] = benchmark::Counter(kSeconds / 100.0, invertedRate);
}

// Runs `process` over the whole signal, one interleaved stereo block at a
// time; the fresh copy of the signal each iteration is not timed.
template <class Process>
void runBlocks(benchmark::State& state, Process&& process) {
    std::vector<float> work = voiceWithHiss();
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(voiceWithHiss().begin(), voiceWithHiss().end(), work.begin());
        state.ResumeTiming();
        for (size_t at = 0; at + size_t(kBlock) * 2 <= work.size(); at += size_t(kBlock) * 2)
            process(work.data() + at);
        benchmark::DoNotOptimize(work.data());
    }
    reportCost(state);
}

// One side of a pair: `prepareRound` copies its input (untimed), `runRound`
// processes the whole signal (timed).
struct Side {
    std::function<void()> prepareRound;
    std::function<void()> runRound;
};

inline double timeRound(const Side& side) {
    side.prepareRound();
    const double start = threadSeconds();
    side.runRound();
    return threadSeconds() - start;
}

// Times one side alone, or a pair alternately; reports each side's median
// in ms of CPU per second of audio, the ratio node / reference, and the load.
inline void runRounds(benchmark::State& state, const Side& node, const Side* reference, int rounds = kRounds) {
    std::vector<double> nodeSeconds, referenceSeconds;
    for (auto _ : state) {
        timeRound(node);
        if (reference) timeRound(*reference);
        for (int r = 0; r < rounds; ++r) {
            const bool nodeFirst = r % 2 == 0;
            if (reference && !nodeFirst) referenceSeconds.push_back(timeRound(*reference));
            nodeSeconds.push_back(timeRound(node));
            if (reference && nodeFirst) referenceSeconds.push_back(timeRound(*reference));
        }
        state.SetIterationTime(median(nodeSeconds));
    }
    const double perAudioSecond = 1000.0 / kSeconds;
    state.counters["node_ms_per_audio_s"] = median(nodeSeconds) * perAudioSecond;
    if (reference) {
        state.counters["ref_ms_per_audio_s"] = median(referenceSeconds) * perAudioSecond;
        state.counters["ratio"] = median(nodeSeconds) / std::max(median(referenceSeconds), 1e-12);
    }
    state.counters["load1"] = loadAverage();
}

// A side that runs `process` on every interleaved stereo block of the signal.
template <class Process>
Side interleavedSide(std::vector<float>& work, Process process) {
    return Side{[&work] { work = voiceWithHiss(); },
                [&work, process]() mutable {
                    for (size_t at = 0; at + size_t(kBlock) * 2 <= work.size(); at += size_t(kBlock) * 2)
                        process(work.data() + at);
                    benchmark::DoNotOptimize(work.data());
                }};
}

#ifdef VOCARI_REF_LADSPA
// A LADSPA plugin set by control-name prefixes, null with the reason in
// `error` when the plugin or a control is missing.
inline std::unique_ptr<LadspaReference> openReference(const char* library, const char* label,
                                                      const std::vector<std::pair<const char*, float>>& controls,
                                                      std::string& error) {
    std::unique_ptr<LadspaReference> ref = LadspaReference::open(library, label, kRate, kBlock);
    if (!ref) {
        error = std::string("reference plugin missing: ") + library + " " + label;
        return nullptr;
    }
    for (const auto& [prefix, value] : controls)
        if (!ref->setControl(prefix, value)) {
            error = std::string("reference has no control ") + prefix;
            return nullptr;
        }
    return ref;
}

// The plugin runs straight on the planar signal, block by block, as a host
// would connect it: no interleaving is charged to it.
inline Side referenceSide(LadspaReference& ref, std::vector<float> (&out)[2]) {
    for (auto& channel : out) channel.assign(voiceWithHissChannel(0).size(), 0.0f);
    return Side{[] {},
                [&ref, &out] {
                    const size_t frames = out[0].size();
                    for (size_t at = 0; at + size_t(kBlock) <= frames; at += size_t(kBlock)) {
                        const float* in[2] = {voiceWithHissChannel(0).data() + at, voiceWithHissChannel(1).data() + at};
                        float* o[2] = {out[0].data() + at, out[1].data() + at};
                        ref.runPlanar(in, o, kBlock);
                    }
                    benchmark::DoNotOptimize(out[0].data());
                    benchmark::DoNotOptimize(out[1].data());
                }};
}
#endif

// The plugin a node is measured against, and what the two do differently
// where no plugin does quite the node's job (shown beside the figures).
struct ReferencePlugin {
    const char* library = nullptr;  // null: the node runs alone
    const char* label = nullptr;
    std::vector<std::pair<const char*, float>> controls;
    const char* difference = "";
};

// A configured node alone, or beside its reference in alternating rounds.
inline void runNodeBeside(benchmark::State& state, DspNode& node, const ReferencePlugin& reference) {
    std::vector<float> work;
    const Side nodeSide = interleavedSide(work, [&node](float* block) { node.process(block, kBlock, 2, kRate); });
    state.SetLabel(reference.difference);
    if (!reference.library) {
        runRounds(state, nodeSide, nullptr);
        return;
    }
#ifdef VOCARI_REF_LADSPA
    std::string error;
    std::unique_ptr<LadspaReference> plugin = openReference(reference.library, reference.label, reference.controls, error);
    if (!plugin) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<float> out[2];
    const Side pluginSide = referenceSide(*plugin, out);
    runRounds(state, nodeSide, &pluginSide);
#else
    runRounds(state, nodeSide, nullptr);
#endif
}

}  // namespace side_by_side
