// The dynamics, tone, colour and modulation nodes against LADSPA plugins from Debian doing the
// same job, side by side on the same 10 s stereo signal at 48 kHz in 480-frame
// blocks: a stepped voice in syllables, with hiss between them, so gates open
// and close, compressors and limiters act and the de-esser has sibilance to
// find. Each pair runs in one benchmark in alternating rounds and reports both
// medians in ms of CPU per second of audio (node_ms_per_audio_s,
// ref_ms_per_audio_s), their ratio and the load average (load1);
// the label names what the two do differently where that matters. A reference
// whose plugin is not installed, or a node the factory does not make, reports
// an error instead of a time. The rest of the family runs alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/dsp/side_by_side_run.h"
#include "engine/dsp/node_factory.h"

namespace {

using namespace side_by_side;

// One job: what the node is set to, and the reference plugin set to match.
struct Job {
    const char* name;
    NodeType type;
    std::vector<std::pair<int, float>> parameters;
    struct Band {
        int id, type;
        float frequency, gainDb, q;
    };
    std::vector<Band> bands;
    ReferencePlugin reference;
};

float gainOf(float db) { return std::pow(10.0f, db / 20.0f); }

// Eight +3 dB bells at one octave-ish spacing, the TAP equalizer's band centres.
std::vector<Job::Band> eightBells() {
    const float centres[8] = {100, 200, 400, 1000, 3000, 6000, 12000, 15000};
    std::vector<Job::Band> bands;
    for (int b = 0; b < 8; ++b) bands.push_back({b + 1, 0, centres[b], 3.0f, 1.0f});
    return bands;
}

const std::vector<Job>& jobs() {
    static const std::string lsp = "lsp-plugins-ladspa-1.2.5.so";
    static const std::string lspLabel = "http://lsp-plug.in/plugins/ladspa/";
    static const std::vector<std::string> labels = {lspLabel + "gate_stereo", lspLabel + "compressor_stereo",
                                                    lspLabel + "limiter_stereo",
                                                    lspLabel + "graph_equalizer_x16_stereo"};
    static const std::vector<Job> all = {
        // Gate at its defaults: threshold -45 dB, attack 1 ms, hold 100 ms, release 150 ms, range -90 dB.
        {"gate", 1, {}, {}, {lsp.c_str(), labels[0].c_str(),
         {{"Curve threshold", gainOf(-45.0f)}, {"Attack", 1.0f}, {"Release", 150.0f}, {"Reduction", gainOf(-90.0f)}}}},
        // Compressor at its defaults: threshold -18 dB, ratio 3, attack 10 ms, release 100 ms, knee 6 dB.
        {"compressor", 2, {}, {}, {lsp.c_str(), labels[1].c_str(),
         {{"Attack threshold", gainOf(-18.0f)},
          {"Ratio", 3.0f},
          {"Attack time", 10.0f},
          {"Release time", 100.0f},
          {"Knee", gainOf(-6.0f)}}}},
        // Limiter: ceiling -1 dB, release 50 ms, 0.5 ms lookahead at its defaults.
        {"limiter_lsp", 6, {}, {}, {lsp.c_str(), labels[2].c_str(),
         {{"Threshold", gainOf(-1.0f)}, {"Lookahead", 0.5f}, {"Release time", 20.0f}}}},
        {"limiter_swh", 6, {}, {}, {"fast_lookahead_limiter_1913.so", "fastLookaheadLimiter",
         {{"Limit", -1.0f}, {"Release time", 0.05f}}}},
        // De-esser at its defaults (threshold -28 dB at 6500 Hz, split band).
        {"deesser", 4, {}, {}, {"tap_deesser.so", "tap_deesser", {{"Threshold", -28.0f}, {"Frequency", 6500.0f}}}},
        // Eight bells against the TAP equalizer's eight bands and LSP's 16-band graphic EQ.
        {"eq8_tap", 3, {}, eightBells(), {"tap_eq.so", "tap_equalizer",
         {{"Band 1 Gain", 3.0f}, {"Band 2 Gain", 3.0f}, {"Band 3 Gain", 3.0f}, {"Band 4 Gain", 3.0f},
          {"Band 5 Gain", 3.0f}, {"Band 6 Gain", 3.0f}, {"Band 7 Gain", 3.0f}, {"Band 8 Gain", 3.0f}}}},
        {"eq8_lsp", 3, {}, eightBells(), {lsp.c_str(), labels[3].c_str(),
         {{"Band gain 100 ", gainOf(3.0f)}, {"Band gain 250 ", gainOf(3.0f)}, {"Band gain 400 ", gainOf(3.0f)},
          {"Band gain 1K ", gainOf(3.0f)}, {"Band gain 2.5K ", gainOf(3.0f)}, {"Band gain 6.3K ", gainOf(3.0f)},
          {"Band gain 10K ", gainOf(3.0f)}, {"Band gain 16K ", gainOf(3.0f)}}}},
        // Colour and modulation nodes against swh's nearest plugins, matched in setting.
        {"saturator_foverdrive", 11, {{0, 12.0f}}, {}, {"foverdrive_1196.so", "foverdrive", {{"Drive level", 2.0f}},
         "node also meters its levels; its spectra and harmonics wait for a telemetry read, which this run never makes"}},
        {"saturator_shaper", 11, {{0, 12.0f}}, {}, {"shaper_1187.so", "shaper", {{"Waveshape", 2.0f}},
         "node also meters its levels; its spectra and harmonics wait for a telemetry read, which this run never makes"}},
        {"bitcrush", 23, {{0, 8.0f}, {1, 8000.0f}}, {}, {"decimator_1202.so", "decimator",
         {{"Bit depth", 8.0f}, {"Sample rate", 8000.0f}}}},
        {"ring_modulator", 17, {{0, 250.0f}, {1, 100.0f}, {3, 0.0f}}, {}, {"ringmod_1188.so", "ringmod_1i1o1l",
         {{"Modulation depth", 2.0f}, {"Frequency", 250.0f}, {"Sine level", 1.0f}},
         "node also band-limits, tracks the input's pitch and meters a spectrum"}},
        {"comb", 26, {{0, 440.0f}, {1, 60.0f}}, {}, {"comb_1190.so", "comb",
         {{"Band separation", 440.0f}, {"Feedback", 0.6f}}}},
        // +50 % attack, -30 % sustain against the mangler's faster attack and shorter sustain.
        {"transient_shaper", 29, {{0, 50.0f}, {1, -30.0f}}, {}, {"transient_1206.so", "transient",
         {{"Attack speed", 0.5f}, {"Sustain time", -0.3f}}, "node also glides its controls and reports its envelope"}},
        // The vocoder at 16 bands against swh's vocoder at 16 bands (the voice
        // on the left as modulator, the right as its carrier); 32 bands alone.
        {"vocoder_16_bands", 20, {{0, 2.0f}}, {}, {"vocoder_1337.so", "vocoder",
         {{"Number of bands", 16.0f}, {"Band ", 1.0f}}}},
        {"vocoder_32_bands", 20, {{0, 4.0f}}, {}, {}},
        // The rest of the family at their defaults, on the same signal, with no reference plugin.
        {"expander_down", 10, {}, {}, {}},
        {"expander_up", 16, {}, {}, {}},
        {"high_pass", 7, {}, {}, {}},
        {"low_pass", 8, {}, {}, {}},
        {"sidechain_compressor_unkeyed", 43, {}, {}, {}},
        {"dynamic_eq_unkeyed", 40, {}, eightBells(), {}},
        {"keyed_replace", 36, {}, {}, {}},
        {"grain_speak", 37, {}, {}, {}},
        {"sample_bed", 39, {}, {}, {}},
    };
    return all;
}

void BM_Effect(benchmark::State& state, const Job& job) {
    std::unique_ptr<DspNode> node = makeDspNode(job.type, 1);
    if (!node) {
        state.SkipWithError("the factory makes no node of this type");
        return;
    }
    node->prepare(kRate);
    for (const auto& [index, value] : job.parameters) node->setParameter(index, value);
    for (const Job::Band& b : job.bands) node->setBand(b.id, b.type, b.frequency, b.gainDb, b.q);
    runNodeBeside(state, *node, job.reference);
}

// The gain utility at -6 dB panned 30 % right against swh's amp at -6 dB
// followed by a second amp per channel at that side's pan gain: the two
// multiplies a sample the node's gain and pan stand for.
void BM_GainUtilityPanned(benchmark::State& state) {
    constexpr float kGainDb = -6.0f, kPan = 0.3f;
    std::unique_ptr<DspNode> node = makeDspNode(9, 1);
    node->setParameter(0, kGainDb);
    node->setParameter(1, kPan * 100.0f);
    std::vector<float> work;
    const Side nodeSide = interleavedSide(work, [&node](float* block) { node->process(block, kBlock, 2, kRate); });
    state.SetLabel("node also glides and meters its output peaks");
#ifdef VOCARI_REF_LADSPA
    const double theta = (kPan * 0.5 + 0.5) * M_PI / 2.0;
    const float panDb[2] = {float(20.0 * std::log10(std::cos(theta) * M_SQRT2)),
                            float(20.0 * std::log10(std::sin(theta) * M_SQRT2))};
    std::string error;
    std::unique_ptr<LadspaReference> gainStage = openReference("amp_1181.so", "amp", {{"Amps gain", kGainDb}}, error);
    std::unique_ptr<LadspaReference> panStage[2];
    for (int c = 0; c < 2 && gainStage; ++c)
        if (!(panStage[c] = openReference("amp_1181.so", "amp", {{"Amps gain", panDb[c]}}, error))) break;
    if (!gainStage || !panStage[0] || !panStage[1]) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<float> out[2];
    for (auto& channel : out) channel.assign(voiceWithHissChannel(0).size(), 0.0f);
    const Side referenceSide{[] {},
                             [&] {
                                 for (size_t at = 0; at + size_t(kBlock) <= out[0].size(); at += size_t(kBlock)) {
                                     const float* in[2] = {voiceWithHissChannel(0).data() + at,
                                                           voiceWithHissChannel(1).data() + at};
                                     float* o[2] = {out[0].data() + at, out[1].data() + at};
                                     gainStage->runPlanar(in, o, kBlock);
                                     for (size_t c = 0; c < 2; ++c) panStage[c]->runInstance(c, o[c], o[c], kBlock);
                                 }
                                 benchmark::DoNotOptimize(out[0].data());
                                 benchmark::DoNotOptimize(out[1].data());
                             }};
    runRounds(state, nodeSide, &referenceSide);
#else
    runRounds(state, nodeSide, nullptr);
#endif
}

const bool registered = [] {
    benchmark::RegisterBenchmark("BM_Effect/gain_utility_panned", BM_GainUtilityPanned)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const Job& job : jobs())
        benchmark::RegisterBenchmark((std::string("BM_Effect/") + job.name).c_str(), BM_Effect, job)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
