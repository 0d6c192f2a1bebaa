// The pitch shifter node at each quality against Rubber Band 3 (real-time
// mode, R3 "finer" and R2 engines) and SoundTouch 2, side by side on the same
// 10 s voiced signal at 48 kHz in 480-frame blocks, up 7 semitones. Reports
// CPU per second of audio (ms_cpu_per_audio_s) and how far the output's
// fundamental lands from the target (f0_err_pct: mean over ten one-second
// steps of the voice's pitch, f0_max_err_pct: the worst step).
// The quality benchmarks score notes from 80 to 660 Hz, sung and as lone
// sines, shifted up 7 and 12 semitones at each quality, beside Rubber Band R3
// with formants preserved and SoundTouch: per note the YIN fundamental, the
// energy on the target harmonics over all other energy, and the input's
// harmonics left over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "tests/support/glottal_voice.h"
#include "tests/support/pitch_estimate.h"
#include "tests/support/pitch_quality_score.h"
#include "tests/support/voiced_signal.h"

#ifdef VOCARI_REF_RUBBERBAND
#include <rubberband/RubberBandStretcher.h>
#endif
#ifdef VOCARI_REF_SOUNDTOUCH
#include <soundtouch/SoundTouch.h>
#endif

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;
constexpr int kSeconds = 10;
constexpr double kSemitones = 7.0;
// The voice steps through these fundamentals, one second each.
constexpr double kSteps[kSeconds] = {110, 130, 150, 170, 190, 210, 180, 160, 140, 120};

const std::vector<float>& benchVoice() {
    static const std::vector<float> voice = voicedSignal(
        kRate, kRate * kSeconds, [](int i) { return kSteps[std::min(i / kRate, kSeconds - 1)]; }, vowelA());
    return voice;
}

// Processes one block of kBlock mono frames into `out` (which may keep fewer
// frames while a reference library fills its delay).
using Engine = std::function<void(const float* in, std::vector<float>& out)>;

// Runs the whole signal, returns the output (at most as long as the input).
std::vector<float> runSignal(const Engine& engine, const std::vector<float>& voice = benchVoice()) {
    std::vector<float> out;
    out.reserve(voice.size() + 16384);
    for (size_t at = 0; at + kBlock <= voice.size(); at += kBlock) engine(voice.data() + at, out);
    return out;
}

// Mean and worst relative error of the fundamental over the steady middle of
// each one-second step (every engine's delay is well under the 0.4 s skipped).
void reportAccuracy(benchmark::State& state, const std::vector<float>& out) {
    const double ratio = std::pow(2.0, kSemitones / 12.0);
    double sum = 0.0, worst = 0.0;
    for (int k = 0; k < kSeconds; ++k) {
        const double want = kSteps[k] * ratio;
        const double got = medianPitchHz(out, size_t(k * kRate + kRate * 4 / 10), size_t(kRate / 2), kRate);
        const double err = got > 0.0 ? std::fabs(got - want) / want * 100.0 : 100.0;
        sum += err;
        worst = std::max(worst, err);
    }
    state.counters["f0_err_pct"] = sum / kSeconds;
    state.counters["f0_max_err_pct"] = worst;
}

void runEngine(benchmark::State& state, const std::function<Engine()>& make) {
    reportAccuracy(state, runSignal(make()));
    Engine engine = make();
    for (auto _ : state) {
        std::vector<float> out = runSignal(engine);
        benchmark::DoNotOptimize(out.data());
    }
    // CPU time over audio time, in milliseconds per second of audio.
    state.counters["ms_cpu_per_audio_s"] =
        benchmark::Counter(kSeconds / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PitchShift_Vocari(benchmark::State& state) {
    const int quality = int(state.range(0));
    runEngine(state, [quality] {
        std::shared_ptr<DspNode> node(makeDspNode(PitchShifterNode::kType, 1).release());
        node->setParameter(PitchShifterNode::kPitch, float(kSemitones));
        node->setParameter(PitchShifterNode::kQuality, float(quality));
        return Engine([node](const float* in, std::vector<float>& out) {
            const size_t at = out.size();
            out.insert(out.end(), in, in + kBlock);
            node->process(out.data() + at, kBlock, 1, kRate);
        });
    });
}
BENCHMARK(BM_PitchShift_Vocari)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same with the fundamental hint the autotune node would give (the
// voice's known step): the autotune's path, which must sound the same.
void BM_PitchShift_VocariHinted(benchmark::State& state) {
    const int quality = int(state.range(0));
    runEngine(state, [quality] {
        std::shared_ptr<PitchShifterNode> node = std::make_shared<PitchShifterNode>(1);
        node->sampleRate = kRate;
        node->prepare(kRate);
        node->setParameter(PitchShifterNode::kPitch, float(kSemitones));
        node->setParameter(PitchShifterNode::kQuality, float(quality));
        return Engine([node](const float* in, std::vector<float>& out) {
            const size_t at = out.size();
            const int second = int((at % (size_t(kRate) * kSeconds)) / size_t(kRate));
            node->setFundamentalHintHz(float(kSteps[second]));
            out.insert(out.end(), in, in + kBlock);
            node->process(out.data() + at, kBlock, 1, kRate);
        });
    });
}
BENCHMARK(BM_PitchShift_VocariHinted)->DenseRange(0, 1)->Iterations(3)->Unit(benchmark::kMillisecond);

#ifdef VOCARI_REF_RUBBERBAND
void BM_PitchShift_RubberBand(benchmark::State& state) {
    const bool finer = state.range(0) == 3;
    runEngine(state, [finer] {
        using RB = RubberBand::RubberBandStretcher;
        const RB::Options options =
            RB::OptionProcessRealTime | (finer ? RB::OptionEngineFiner : RB::OptionEngineFaster);
        auto rb = std::make_shared<RB>(kRate, 1, options, 1.0, std::pow(2.0, kSemitones / 12.0));
        auto scratch = std::make_shared<std::vector<float>>(16384);
        return Engine([rb, scratch](const float* in, std::vector<float>& out) {
            rb->process(&in, kBlock, false);
            for (int avail = rb->available(); avail > 0; avail = rb->available()) {
                float* dst = scratch->data();
                const size_t got = rb->retrieve(&dst, std::min<size_t>(size_t(avail), scratch->size()));
                out.insert(out.end(), scratch->begin(), scratch->begin() + long(got));
            }
        });
    });
}
// Argument: the engine generation (3 = R3 "finer", 2 = R2 "faster").
BENCHMARK(BM_PitchShift_RubberBand)->Arg(3)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

#ifdef VOCARI_REF_SOUNDTOUCH
void BM_PitchShift_SoundTouch(benchmark::State& state) {
    runEngine(state, [] {
        auto st = std::make_shared<soundtouch::SoundTouch>();
        st->setSampleRate(kRate);
        st->setChannels(1);
        st->setPitchSemiTones(kSemitones);
        auto scratch = std::make_shared<std::vector<float>>(16384);
        return Engine([st, scratch](const float* in, std::vector<float>& out) {
            st->putSamples(in, kBlock);
            for (uint got = st->receiveSamples(scratch->data(), uint(scratch->size())); got > 0;
                 got = st->receiveSamples(scratch->data(), uint(scratch->size())))
                out.insert(out.end(), scratch->begin(), scratch->begin() + long(got));
        });
    });
}
BENCHMARK(BM_PitchShift_SoundTouch)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

namespace {

// Notes across the range a voice sings: low ones where short frames stop
// resolving harmonics, high ones whose partials stand far apart.
constexpr int kNoteFrames = kRate * 4 / 5;
constexpr double kNotes[] = {80, 85, 95, 110, 120, 140, 165, 190, 220, 300, 440, 550, 660};
constexpr int kNoteCount = int(std::size(kNotes));
// Every engine's delay (at most about 0.2 s) has passed 0.4 s into a note, and
// the 16384 scored samples end before the next note starts.
constexpr int kScoreFrom = kRate * 2 / 5;

// Sung notes (sine false) or lone sines with the phase running on across notes.
const std::vector<float>& qualityVoice(bool sine) {
    static const std::vector<float> voice =
        glottalVoice(kRate, kNoteFrames, std::vector<double>(std::begin(kNotes), std::end(kNotes)), vowelA());
    static const std::vector<float> sines =
        sineNotes(kRate, kNoteFrames, std::vector<double>(std::begin(kNotes), std::end(kNotes)));
    return sine ? sines : voice;
}

// Worst and mean over the notes; an unvoiced note counts in unvoiced_notes and
// not in the pitch error.
void reportQuality(benchmark::State& state, const std::vector<float>& out, double semitones) {
    const double ratio = std::pow(2.0, semitones / 12.0);
    double worstErr = 0.0, sumErr = 0.0, worstH2r = 1e9, sumH2r = 0.0, worstResidue = -1e9;
    int unvoiced = 0;
    for (int n = 0; n < kNoteCount; ++n) {
        const PitchQualityScore s =
            scorePitchQuality(out, size_t(n * kNoteFrames + kScoreFrom), kRate, kNotes[n] * ratio, kNotes[n]);
        if (s.f0Hz > 0.0) {
            const double err = std::fabs(s.f0Hz / (kNotes[n] * ratio) - 1.0) * 100.0;
            worstErr = std::max(worstErr, err);
            sumErr += err;
        } else {
            unvoiced += 1;
        }
        worstH2r = std::min(worstH2r, s.harmonicToRestDb);
        sumH2r += s.harmonicToRestDb;
        worstResidue = std::max(worstResidue, s.inputResidueDb);
    }
    state.counters["f0_max_err_pct"] = worstErr;
    state.counters["f0_err_pct"] = unvoiced < kNoteCount ? sumErr / (kNoteCount - unvoiced) : 100.0;
    state.counters["unvoiced_notes"] = unvoiced;
    state.counters["h2r_min_db"] = worstH2r;
    state.counters["h2r_mean_db"] = sumH2r / kNoteCount;
    state.counters["residue_max_db"] = worstResidue;
}

void scoreEngine(benchmark::State& state, double semitones, bool sine, const Engine& engine) {
    std::vector<float> out;
    for (auto _ : state) out = runSignal(engine, qualityVoice(sine));
    reportQuality(state, out, semitones);
}

// Arguments: quality, semitones, 1 to give the node each note as its
// fundamental hint (as the autotune node would), and 1 for lone sines.
void BM_PitchQuality_Vocari(benchmark::State& state) {
    const double semitones = double(state.range(1));
    const bool hinted = state.range(2) != 0;
    auto node = std::make_shared<PitchShifterNode>(1);
    node->sampleRate = kRate;
    node->prepare(kRate);
    node->setParameter(PitchShifterNode::kPitch, float(semitones));
    node->setParameter(PitchShifterNode::kQuality, float(state.range(0)));
    scoreEngine(state, semitones, state.range(3) != 0, [node, hinted](const float* in, std::vector<float>& out) {
        const size_t at = out.size();
        if (hinted) node->setFundamentalHintHz(float(kNotes[std::min(int(at / kNoteFrames), kNoteCount - 1)]));
        out.insert(out.end(), in, in + kBlock);
        node->process(out.data() + at, kBlock, 1, kRate);
    });
    state.counters["latency_samples"] = node->latencySamples(kRate);
}
BENCHMARK(BM_PitchQuality_Vocari)
    ->ArgNames({"quality", "semitones", "hint", "sine"})
    ->ArgsProduct({{0, 1, 2, 3}, {7, 12}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#ifdef VOCARI_REF_RUBBERBAND
// R3 with formants preserved: the like-for-like reference for a shifter that
// keeps the formants in place.
void BM_PitchQuality_RubberBandR3Formant(benchmark::State& state) {
    const double semitones = double(state.range(0));
    const bool sine = state.range(1) != 0;
    using RB = RubberBand::RubberBandStretcher;
    auto rb = std::make_shared<RB>(kRate, 1,
                                   RB::OptionProcessRealTime | RB::OptionEngineFiner | RB::OptionFormantPreserved,
                                   1.0, std::pow(2.0, semitones / 12.0));
    auto scratch = std::make_shared<std::vector<float>>(16384);
    scoreEngine(state, semitones, sine, [rb, scratch](const float* in, std::vector<float>& out) {
        rb->process(&in, kBlock, false);
        for (int avail = rb->available(); avail > 0; avail = rb->available()) {
            float* dst = scratch->data();
            const size_t got = rb->retrieve(&dst, std::min<size_t>(size_t(avail), scratch->size()));
            out.insert(out.end(), scratch->begin(), scratch->begin() + long(got));
        }
    });
    // Its delay from input to output: the start pad it asks for plus the
    // output it asks to discard after that pad.
    state.counters["latency_samples"] = double(rb->getPreferredStartPad() + rb->getStartDelay());
}
BENCHMARK(BM_PitchQuality_RubberBandR3Formant)
    ->ArgsProduct({{7, 12}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif

#ifdef VOCARI_REF_SOUNDTOUCH
void BM_PitchQuality_SoundTouch(benchmark::State& state) {
    const double semitones = double(state.range(0));
    const bool sine = state.range(1) != 0;
    auto st = std::make_shared<soundtouch::SoundTouch>();
    st->setSampleRate(kRate);
    st->setChannels(1);
    st->setPitchSemiTones(semitones);
    auto scratch = std::make_shared<std::vector<float>>(16384);
    scoreEngine(state, semitones, sine, [st, scratch](const float* in, std::vector<float>& out) {
        st->putSamples(in, kBlock);
        for (uint got = st->receiveSamples(scratch->data(), uint(scratch->size())); got > 0;
             got = st->receiveSamples(scratch->data(), uint(scratch->size())))
            out.insert(out.end(), scratch->begin(), scratch->begin() + long(got));
    });
}
BENCHMARK(BM_PitchQuality_SoundTouch)->ArgsProduct({{7, 12}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
