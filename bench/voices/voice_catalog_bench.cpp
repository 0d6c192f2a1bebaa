// Every built-in voice of the catalog as a channel runs it: the voice applied
// to a chain, then 10 s of stereo syllables at 48 kHz in 480-frame blocks
// with the LFOs moving. Reports CPU per second of audio (ms_cpu_per_audio_s)
// and the share of one core (pct_core); the label names the node that takes
// the largest share of the voice's time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/dsp/side_by_side_run.h"
#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/voice_catalog.h"

namespace {

using namespace side_by_side;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

const char* nodeClassName(NodeType type) {
    static const char* const names[] = {
        "PassThrough", "Gate",        "Compressor",    "Eq",           "DeEsser",         "NoiseSuppression",
        "Limiter",     "HighPass",    "LowPass",       "GainUtility",  "Expander",        "Saturator",
        "Reverb",      "Delay",       "Chorus",        "PitchShifter", "UpwardExpander",  "RingModulator",
        "Flanger",     "Phaser",      "Vocoder",       "Ambient",      "Autotune",        "Bitcrush",
        "FormantShifter", "SubHarmonic", "Comb",       "Whisperizer",  "EnvKeyedNoise",   "TransientShaper",
        "BreathAir",   "LoFiComms",   "Vibrato",       "Monster",      "DeBreath",        "VowelFilter",
        "KeyedReplace", "GrainSpeak", "Harmonizer",    "SampleBed"};
    return type < std::size(names) ? names[type] : "Other";
}

void BM_Voice(benchmark::State& state, size_t position) {
    const VoicePreset& voice = voiceCatalog()[position];
    std::vector<double> nodeSeconds(voice.nodes.size(), 0.0);
    std::vector<float> work = voiceWithHiss();
    for (auto _ : state) {
        state.PauseTiming();
        AppliedVoice chain = applyVoice(voice);
        work = voiceWithHiss();
        state.ResumeTiming();
        if (chain.abandoned || chain.nodes.size() != voice.nodes.size()) {
            state.SkipWithError("the chain was not built whole");
            return;
        }
        for (size_t at = 0; at + size_t(kBlock) * 2 <= work.size(); at += size_t(kBlock) * 2) {
            modulateVoice(chain, kBlock, kRate);
            for (size_t n = 0; n < chain.nodes.size(); ++n) {
                const double start = threadSeconds();
                runDspNode(*chain.nodes[n], work.data() + at, kBlock, 2, kRate);
                nodeSeconds[n] += threadSeconds() - start;
            }
        }
        benchmark::DoNotOptimize(work.data());
    }
    reportCost(state);
    double total = 0.0;
    size_t top = 0;
    for (size_t n = 0; n < nodeSeconds.size(); ++n) {
        total += nodeSeconds[n];
        if (nodeSeconds[n] > nodeSeconds[top]) top = n;
    }
    char label[96];
    std::snprintf(label, sizeof label, "node %zu %s %.0f%%", top, nodeClassName(voice.nodes[top].nodeType),
                  total > 0.0 ? 100.0 * nodeSeconds[top] / total : 0.0);
    state.SetLabel(label);
}

const bool registered = [] {
    const VoiceCatalog& catalog = voiceCatalog();
    for (size_t i = 0; i < catalog.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "BM_Voice/%03zu_%s", i + 1, catalog[i].id.c_str());
        benchmark::RegisterBenchmark(name, BM_Voice, i)->Iterations(2)->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
