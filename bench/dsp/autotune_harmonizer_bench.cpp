// The autotune node (both renderers) and the harmonizer node against Rubber
// Band 3 (real-time mode) and the LADSPA pitch shifters in Debian (TAP Pitch
// Shifter, SWH higher quality pitch scaler), side by side on the same 10 s
// voice at 48 kHz in 480-frame blocks. The voice holds ten sustained vowels,
// each a fraction of a semitone off a note of A major pentatonic.
//
// Autotune: the references know each vowel's correction in advance (they
// cannot detect pitch), so they show what a plain shifter does with a perfect
// correction. Harmonizer: two transposed voices (+4 and +7 semitones); the
// node runs its three voices as it always does. Counters: ms_cpu_per_audio_s
// (per channel of audio), f0_err_hz (mean over the vowels of how far the
// output's fundamental lies from the target) and f0_max_err_hz (the worst).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/pitch/autotune_node.h"
#include "engine/dsp/pitch/harmonizer_node.h"
#include "tests/support/pitch_estimate.h"
#include "tests/support/voiced_signal.h"

#ifdef VOCARI_REF_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif
#ifdef VOCARI_REF_LADSPA
#include "bench/dsp/ladspa_reference.h"
#endif

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;
constexpr int kSeconds = 10;
// A major pentatonic notes the vowels belong to, and how far each is sung off it.
constexpr double kNotes[kSeconds] = {110.0, 123.47, 138.59, 164.81, 185.0, 220.0, 185.0, 164.81, 138.59, 123.47};
constexpr double kOffSemitones[kSeconds] = {0.3, -0.35, 0.25, -0.3, 0.4, -0.2, 0.35, -0.25, 0.3, -0.4};
constexpr double kHarmonySemitones = 4.0;

double sungHz(int step) { return kNotes[step] * std::pow(2.0, kOffSemitones[step] / 12.0); }
int stepAt(size_t sample) { return std::min(int(sample / size_t(kRate)), kSeconds - 1); }

const std::vector<float>& benchVoice() {
    static const std::vector<float> voice =
        voicedSignal(kRate, kRate * kSeconds, [](int i) { return sungHz(stepAt(size_t(i))); }, vowelA());
    return voice;
}

// One block of kBlock mono frames in, whatever the engine has ready appended to `out`.
using Engine = std::function<void(const float* in, size_t at, std::vector<float>& out)>;

std::vector<float> runSignal(const Engine& engine) {
    const std::vector<float>& voice = benchVoice();
    std::vector<float> out;
    out.reserve(voice.size() + 16384);
    for (size_t at = 0; at + kBlock <= voice.size(); at += kBlock) engine(voice.data() + at, at, out);
    return out;
}

// Distance in Hz of each vowel's output fundamental from its target, over the
// steady middle of the vowel (every engine's delay is well under the 0.4 s skipped).
void reportAccuracy(benchmark::State& state, const std::vector<float>& out, const std::function<double(int)>& target) {
    double sum = 0.0, worst = 0.0;
    for (int k = 0; k < kSeconds; ++k) {
        const double got = medianPitchHz(out, size_t(k * kRate + kRate * 4 / 10), size_t(kRate / 2), kRate);
        const double err = got > 0.0 ? std::fabs(got - target(k)) : target(k);
        sum += err;
        worst = std::max(worst, err);
    }
    state.counters["f0_err_hz"] = sum / kSeconds;
    state.counters["f0_max_err_hz"] = worst;
}

// Times `make()`'s engine over the whole voice; `channels` is how many
// channels of audio it works on, so the figure is per channel.
void timeEngine(benchmark::State& state, const std::function<Engine()>& make, int channels) {
    Engine engine = make();
    for (auto _ : state) {
        std::vector<float> out = runSignal(engine);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ms_cpu_per_audio_s"] = benchmark::Counter(
        kSeconds * channels / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A node run in place on mono blocks.
Engine nodeEngine(std::shared_ptr<DspNode> node) {
    return [node](const float* in, size_t, std::vector<float>& out) {
        const size_t at = out.size();
        out.insert(out.end(), in, in + kBlock);
        node->process(out.data() + at, kBlock, 1, kRate);
    };
}

std::shared_ptr<DspNode> makeAutotune(int character) {
    std::shared_ptr<DspNode> node(makeDspNode(AutotuneNode::kType, 1).release());
    node->setParameter(AutotuneNode::kKey, 9.0f);
    node->setParameter(AutotuneNode::kScale, 5.0f);
    node->setParameter(AutotuneNode::kRetune, 0.0f);
    node->setParameter(AutotuneNode::kCharacter, float(character));
    return node;
}

void BM_Autotune_Vocari(benchmark::State& state) {
    const int character = int(state.range(0));
    reportAccuracy(state, runSignal(nodeEngine(makeAutotune(character))), [](int k) { return kNotes[k]; });
    timeEngine(state, [character] { return nodeEngine(makeAutotune(character)); }, 1);
}
// Argument: Character (0 embedded pitch shifter, 1 pitch-synchronous resynthesis).
BENCHMARK(BM_Autotune_Vocari)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

// The harmonizer with only voice 1 sounding, less its aligned dry signal, is
// that voice alone: its pitch is what the accuracy judges.
std::shared_ptr<DspNode> makeHarmonizer(bool voiceOneAlone) {
    std::shared_ptr<DspNode> node(makeDspNode(HarmonizerNode::kType, 1).release());
    node->setParameter(HarmonizerNode::kInterval1, float(kHarmonySemitones));
    if (voiceOneAlone) {
        node->setParameter(HarmonizerNode::kLevel1, 100.0f);
        node->setParameter(HarmonizerNode::kLevel2, 0.0f);
        node->setParameter(HarmonizerNode::kHumanize, 0.0f);
    }
    return node;
}

double harmonyHz(int k) { return sungHz(k) * std::pow(2.0, kHarmonySemitones / 12.0); }

void BM_Harmonizer_Vocari(benchmark::State& state) {
    std::shared_ptr<DspNode> alone = makeHarmonizer(true);
    std::vector<float> out = runSignal(nodeEngine(alone));
    const int latency = alone->latencySamples(kRate);
    const std::vector<float>& voice = benchVoice();
    for (size_t i = size_t(latency); i < out.size(); ++i) out[i] -= voice[i - size_t(latency)];
    reportAccuracy(state, out, harmonyHz);
    timeEngine(state, [] { return nodeEngine(makeHarmonizer(false)); }, 1);
}
BENCHMARK(BM_Harmonizer_Vocari)->Iterations(3)->Unit(benchmark::kMillisecond);

#ifdef VOCARI_REF_RUBBERBAND
using RB = RubberBand::RubberBandStretcher;

// A real-time Rubber Band shifter whose ratio `ratioAt` may change per block.
Engine rubberBandEngine(bool finer, std::function<double(size_t)> ratioAt) {
    const RB::Options options = RB::OptionProcessRealTime | RB::OptionFormantPreserved |
                                (finer ? RB::OptionEngineFiner : RB::OptionEngineFaster);
    auto rb = std::make_shared<RB>(kRate, 1, options, 1.0, ratioAt(0));
    auto scratch = std::make_shared<std::vector<float>>(16384);
    return [rb, scratch, ratioAt](const float* in, size_t at, std::vector<float>& out) {
        rb->setPitchScale(ratioAt(at));
        rb->process(&in, kBlock, false);
        for (int avail = rb->available(); avail > 0; avail = rb->available()) {
            float* dst = scratch->data();
            const size_t got = rb->retrieve(&dst, std::min<size_t>(size_t(avail), scratch->size()));
            out.insert(out.end(), scratch->begin(), scratch->begin() + long(got));
        }
    };
}

double correctionRatio(size_t at) { return kNotes[stepAt(at)] / sungHz(stepAt(at)); }
double harmonyRatio(size_t) { return std::pow(2.0, kHarmonySemitones / 12.0); }

void BM_Autotune_RubberBand(benchmark::State& state) {
    const bool finer = state.range(0) == 3;
    reportAccuracy(state, runSignal(rubberBandEngine(finer, correctionRatio)), [](int k) { return kNotes[k]; });
    timeEngine(state, [finer] { return rubberBandEngine(finer, correctionRatio); }, 1);
}
// Argument: the engine generation (3 = R3 "finer", 2 = R2 "faster").
BENCHMARK(BM_Autotune_RubberBand)->Arg(3)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

// Two voices, +4 and +7, each its own stretcher; the +4 voice is judged.
void BM_Harmonizer_RubberBand(benchmark::State& state) {
    const bool finer = state.range(0) == 3;
    reportAccuracy(state, runSignal(rubberBandEngine(finer, harmonyRatio)), harmonyHz);
    timeEngine(
        state,
        [finer] {
            Engine third = rubberBandEngine(finer, harmonyRatio);
            Engine fifth = rubberBandEngine(finer, [](size_t) { return std::pow(2.0, 7.0 / 12.0); });
            auto spare = std::make_shared<std::vector<float>>();
            return Engine([third, fifth, spare](const float* in, size_t at, std::vector<float>& out) {
                third(in, at, out);
                fifth(in, at, *spare);
                spare->clear();
            });
        },
        1);
}
BENCHMARK(BM_Harmonizer_RubberBand)->Arg(3)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

#ifdef VOCARI_REF_LADSPA
struct LadspaShifter {
    const char* library;
    const char* label;
};
constexpr LadspaShifter kTap = {"tap_pitch.so", "tap_pitch"};
constexpr LadspaShifter kSwh = {"pitch_scale_1194.so", "pitchScaleHQ"};

// A LADSPA shifter set to `ratioAt` each block. The reference runs two
// instances (a stereo job); the mono voice goes through both channels.
Engine ladspaEngine(const LadspaShifter& which, std::function<double(size_t)> ratioAt) {
    std::shared_ptr<LadspaReference> ref(LadspaReference::open(which.library, which.label, kRate, kBlock).release());
    if (!ref) return nullptr;
    const bool tap = std::string_view(which.label) == kTap.label;
    auto stereo = std::make_shared<std::vector<float>>(size_t(kBlock) * 2);
    return [ref, stereo, ratioAt, tap](const float* in, size_t at, std::vector<float>& out) {
        const double ratio = ratioAt(at);
        if (tap) {
            // Whole semitones plus a rate trim for the remainder.
            const double semis = std::round(12.0 * std::log2(ratio));
            ref->setControl("Semitone Shift", float(semis));
            ref->setControl("Rate Shift", float((ratio / std::pow(2.0, semis / 12.0) - 1.0) * 100.0));
        } else {
            ref->setControl("Pitch co-efficient", float(ratio));
        }
        for (int i = 0; i < kBlock; ++i) (*stereo)[size_t(2 * i)] = (*stereo)[size_t(2 * i + 1)] = in[i];
        ref->process(stereo->data(), kBlock);
        for (int i = 0; i < kBlock; ++i) out.push_back((*stereo)[size_t(2 * i)]);
    };
}

void runLadspa(benchmark::State& state, const LadspaShifter& which, std::function<double(size_t)> ratioAt,
               const std::function<double(int)>& target, int voices) {
    Engine probe = ladspaEngine(which, ratioAt);
    if (!probe) {
        state.SkipWithError("plugin not installed");
        return;
    }
    reportAccuracy(state, runSignal(probe), target);
    timeEngine(
        state,
        [&] {
            std::vector<Engine> engines;
            for (int v = 0; v < voices; ++v) engines.push_back(ladspaEngine(which, ratioAt));
            auto spare = std::make_shared<std::vector<float>>();
            return Engine([engines, spare](const float* in, size_t at, std::vector<float>& out) {
                engines[0](in, at, out);
                for (size_t v = 1; v < engines.size(); ++v) {
                    engines[v](in, at, *spare);
                    spare->clear();
                }
            });
        },
        2);
}

void BM_Autotune_TapPitch(benchmark::State& state) {
    runLadspa(state, kTap, correctionRatio, [](int k) { return kNotes[k]; }, 1);
}
BENCHMARK(BM_Autotune_TapPitch)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Autotune_SwhPitchScaleHQ(benchmark::State& state) {
    runLadspa(state, kSwh, correctionRatio, [](int k) { return kNotes[k]; }, 1);
}
BENCHMARK(BM_Autotune_SwhPitchScaleHQ)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Harmonizer_TapPitch(benchmark::State& state) { runLadspa(state, kTap, harmonyRatio, harmonyHz, 2); }
BENCHMARK(BM_Harmonizer_TapPitch)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Harmonizer_SwhPitchScaleHQ(benchmark::State& state) { runLadspa(state, kSwh, harmonyRatio, harmonyHz, 2); }
BENCHMARK(BM_Harmonizer_SwhPitchScaleHQ)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
