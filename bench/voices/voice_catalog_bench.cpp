// Every built-in voice of the catalog as a channel runs it: the voice applied
// to a chain, then 10 s of stereo syllables at 48 kHz in 480-frame blocks
// with the LFOs moving, timed as a whole (no clock reads between its nodes).
// Reports the median of alternating rounds in ms of CPU per second of audio
// and the load average. The heaviest voice then runs beside one mono Rubber
// Band R3 shifter with formants preserved, the cost a voice is held to.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/dsp/side_by_side_run.h"
#include "engine/dsp/node_runner.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/voice_catalog.h"

#ifdef VOCARI_REF_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif

namespace {

using namespace side_by_side;

// A fresh chain for the voice each round (built untimed), run block by block.
struct VoiceRun {
    explicit VoiceRun(size_t position) : voice(voiceCatalog()[position]) {}

    Side side() {
        return Side{[this] {
                        chain = applyVoice(voice);
                        work = voiceWithHiss();
                    },
                    [this] {
                        for (size_t at = 0; at + size_t(kBlock) * 2 <= work.size(); at += size_t(kBlock) * 2) {
                            modulateVoice(chain, kBlock, kRate);
                            for (const auto& node : chain.nodes)
                                runDspNode(*node, work.data() + at, kBlock, 2, kRate);
                        }
                        benchmark::DoNotOptimize(work.data());
                    }};
    }
    bool whole() {
        chain = applyVoice(voice);
        return !chain.abandoned && chain.nodes.size() == voice.nodes.size();
    }

    const VoicePreset& voice;
    AppliedVoice chain;
    std::vector<float> work;
};

void BM_Voice(benchmark::State& state, size_t position) {
    VoiceRun run(position);
    if (!run.whole()) {
        state.SkipWithError("the chain was not built whole");
        return;
    }
    // Three rounds keep the whole catalog within minutes; the pair below takes seven.
    runRounds(state, run.side(), nullptr, 3);
}

#ifdef VOCARI_REF_RUBBERBAND
// One mono R3 shifter, formants preserved, +7 semitones, fed the left channel
// and drained into a fixed scratch buffer.
struct RubberBandRun {
    using RB = RubberBand::RubberBandStretcher;

    Side side() {
        return Side{[this] {
                        stretcher = std::make_unique<RB>(
                            kRate, 1, RB::OptionProcessRealTime | RB::OptionEngineFiner | RB::OptionFormantPreserved,
                            1.0, std::pow(2.0, 7.0 / 12.0));
                        scratch.assign(16384, 0.0f);
                    },
                    [this] {
                        const std::vector<float>& left = voiceWithHissChannel(0);
                        for (size_t at = 0; at + size_t(kBlock) <= left.size(); at += size_t(kBlock)) {
                            const float* in = left.data() + at;
                            stretcher->process(&in, kBlock, false);
                            for (int avail = stretcher->available(); avail > 0; avail = stretcher->available()) {
                                float* out = scratch.data();
                                stretcher->retrieve(&out, std::min<size_t>(size_t(avail), scratch.size()));
                            }
                        }
                        benchmark::DoNotOptimize(scratch.data());
                    }};
    }

    std::unique_ptr<RB> stretcher;
    std::vector<float> scratch;
};

// The heaviest voice beside the shifter, in alternating rounds. One round of
// every voice finds the few heaviest, and the median of three more rounds of
// each picks among them: several voices cost within a tenth of each other,
// and one round on a loaded machine picked a lighter one.
void BM_HeaviestVoiceBesideRubberBand(benchmark::State& state) {
    constexpr size_t kContenders = 5;
    std::vector<std::pair<double, size_t>> firstPass;
    for (size_t i = 0; i < voiceCatalog().size(); ++i) {
        VoiceRun run(i);
        if (run.whole()) firstPass.emplace_back(timeRound(run.side()), i);
    }
    std::sort(firstPass.rbegin(), firstPass.rend());
    firstPass.resize(std::min(firstPass.size(), kContenders));
    size_t heaviest = 0;
    double most = -1.0;
    for (const auto& contender : firstPass) {
        const size_t i = contender.second;
        VoiceRun run(i);
        const Side side = run.side();
        const double seconds = median({timeRound(side), timeRound(side), timeRound(side)});
        if (seconds > most) most = seconds, heaviest = i;
    }
    VoiceRun voice(heaviest);
    RubberBandRun shifter;
    const Side shifterSide = shifter.side();
    state.SetLabel(voiceCatalog()[heaviest].id);
    runRounds(state, voice.side(), &shifterSide);
}
#endif

const bool registered = [] {
    const VoiceCatalog& catalog = voiceCatalog();
    for (size_t i = 0; i < catalog.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "BM_Voice/%03zu_%s", i + 1, catalog[i].id.c_str());
        benchmark::RegisterBenchmark(name, BM_Voice, i)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
#ifdef VOCARI_REF_RUBBERBAND
    benchmark::RegisterBenchmark("BM_HeaviestVoiceBesideRubberBand", BM_HeaviestVoiceBesideRubberBand)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
    return true;
}();

}  // namespace
