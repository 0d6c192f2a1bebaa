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
#include "engine/dsp/pitch/harmonizer_node.h"
#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "engine/voices/apply_voice.h"
#include "engine/voices/voice_catalog.h"

#ifdef VOCARI_REF_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif

namespace {

using namespace side_by_side;

bool isStretcherNode(NodeType type) { return type == HarmonizerNode::kType || type == PitchShifterNode::kType; }

// A fresh chain for the voice each round (built untimed), run block by block;
// with stretchersOnly, only its spectral stretchers (its harmonizer and pitch
// shifter nodes), as the voice runs them, its LFOs moving.
struct VoiceRun {
    explicit VoiceRun(size_t position, bool onlyStretchers = false)
        : voice(voiceCatalog()[position]), stretchersOnly(onlyStretchers) {}

    Side side() {
        return Side{[this] {
                        chain = applyVoice(voice);
                        work = voiceWithHiss();
                    },
                    [this] {
                        for (size_t at = 0; at + size_t(kBlock) * 2 <= work.size(); at += size_t(kBlock) * 2) {
                            modulateVoice(chain, kBlock, kRate);
                            for (size_t n = 0; n < chain.nodes.size(); ++n)
                                if (!stretchersOnly || isStretcherNode(voice.nodes[n].nodeType))
                                    runDspNode(*chain.nodes[n], work.data() + at, kBlock, 2, kRate);
                        }
                        benchmark::DoNotOptimize(work.data());
                    }};
    }
    bool whole() {
        chain = applyVoice(voice);
        return !chain.abandoned && chain.nodes.size() == voice.nodes.size();
    }

    const VoicePreset& voice;
    const bool stretchersOnly;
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

// The heaviest voice: one round of every voice finds the few heaviest, and
// the median of three more rounds of each picks among them: several voices
// cost within a tenth of each other, and one round on a loaded machine picked
// a lighter one. Found once per run.
size_t heaviestVoice() {
    static const size_t heaviest = [] {
        constexpr size_t kContenders = 5;
        std::vector<std::pair<double, size_t>> firstPass;
        for (size_t i = 0; i < voiceCatalog().size(); ++i) {
            VoiceRun run(i);
            if (run.whole()) firstPass.emplace_back(timeRound(run.side()), i);
        }
        std::sort(firstPass.rbegin(), firstPass.rend());
        firstPass.resize(std::min(firstPass.size(), kContenders));
        size_t found = 0;
        double most = -1.0;
        for (const auto& contender : firstPass) {
            VoiceRun run(contender.second);
            const Side side = run.side();
            const double seconds = median({timeRound(side), timeRound(side), timeRound(side)});
            if (seconds > most) most = seconds, found = contender.second;
        }
        return found;
    }();
    return heaviest;
}

// The heaviest voice beside the shifter, in alternating rounds.
void BM_HeaviestVoiceBesideRubberBand(benchmark::State& state) {
    const size_t heaviest = heaviestVoice();
    VoiceRun voice(heaviest);
    RubberBandRun shifter;
    const Side shifterSide = shifter.side();
    state.SetLabel(voiceCatalog()[heaviest].id);
    runRounds(state, voice.side(), &shifterSide);
}

float presetParam(const ChainNode& node, int index, float fallback) {
    for (const ChainParam& p : node.params)
        if (p.paramIdx == index) return p.value;
    return fallback;
}

// Rubber Band doing those stretchers' work: one stereo R3 shifter with
// formants preserved and its channels processed together for each harmonizer
// voice (all three run, as the node runs them whatever their levels) at its
// interval, and one at the pitch shifter's pitch with its formant shift. The
// differences in work: the harmonizer's voices drift by its humanize and
// hint their fundamental, which these hold fixed and leave out.
struct RubberBandVoiceWorkRun {
    using RB = RubberBand::RubberBandStretcher;
    struct Setting {
        double pitchSemitones = 0.0, formantSemitones = 0.0;
    };

    explicit RubberBandVoiceWorkRun(const VoicePreset& voice) {
        for (const ChainNode& node : voice.nodes) {
            if (node.nodeType == HarmonizerNode::kType) {
                for (int v = 0; v < 3; ++v)
                    settings.push_back({presetParam(node, v, HarmonizerNode::kParams[v].defaultValue), 0.0});
            } else if (node.nodeType == PitchShifterNode::kType) {
                settings.push_back({presetParam(node, 0, PitchShifterNode::kParams[0].defaultValue),
                                    presetParam(node, 1, PitchShifterNode::kParams[1].defaultValue)});
            }
        }
    }

    Side side() {
        return Side{[this] {
                        stretchers.clear();
                        for (const Setting& s : settings) {
                            auto rb = std::make_unique<RB>(kRate, 2,
                                                           RB::OptionProcessRealTime | RB::OptionEngineFiner |
                                                               RB::OptionFormantPreserved |
                                                               RB::OptionChannelsTogether,
                                                           1.0, std::pow(2.0, s.pitchSemitones / 12.0));
                            rb->setFormantScale(std::pow(2.0, s.formantSemitones / 12.0));
                            stretchers.push_back(std::move(rb));
                        }
                        for (auto& channel : scratch) channel.assign(16384, 0.0f);
                    },
                    [this] {
                        const float* planar[2] = {voiceWithHissChannel(0).data(), voiceWithHissChannel(1).data()};
                        const size_t frames = voiceWithHissChannel(0).size();
                        for (size_t at = 0; at + size_t(kBlock) <= frames; at += size_t(kBlock)) {
                            const float* in[2] = {planar[0] + at, planar[1] + at};
                            for (const auto& rb : stretchers) {
                                rb->process(in, kBlock, false);
                                for (int avail = rb->available(); avail > 0; avail = rb->available()) {
                                    float* out[2] = {scratch[0].data(), scratch[1].data()};
                                    rb->retrieve(out, std::min<size_t>(size_t(avail), scratch[0].size()));
                                }
                            }
                        }
                        benchmark::DoNotOptimize(scratch[0].data());
                    }};
    }

    std::vector<Setting> settings;
    std::vector<std::unique_ptr<RB>> stretchers;
    std::vector<float> scratch[2];
};

// The heaviest voice's stretcher nodes beside Rubber Band doing the same work:
// what the voice's pitch work costs against a reference that does all of it,
// where the pair above holds the whole voice to one mono shifter.
void BM_HeaviestVoiceStretchersBesideRubberBandDoingTheirWork(benchmark::State& state) {
    const size_t heaviest = heaviestVoice();
    VoiceRun nodes(heaviest, true);
    RubberBandVoiceWorkRun reference(voiceCatalog()[heaviest]);
    if (reference.settings.empty()) {
        state.SkipWithError("the heaviest voice has no stretcher nodes");
        return;
    }
    const Side referenceSide = reference.side();
    state.SetLabel(voiceCatalog()[heaviest].id + ", " + std::to_string(reference.settings.size()) +
                   " stereo stretchers a side");
    runRounds(state, nodes.side(), &referenceSide);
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
    benchmark::RegisterBenchmark("BM_HeaviestVoiceStretchersBesideRubberBandDoingTheirWork",
                                 BM_HeaviestVoiceStretchersBesideRubberBandDoingTheirWork)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
    return true;
}();

}  // namespace
