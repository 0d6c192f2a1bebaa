// The delay-line family, the reverb and the ambient beds against LADSPA
// plugins from Debian doing the same job, side by side on one 10 s stereo
// signal at 48 kHz in 480-frame blocks: a stepped voice in syllables with hiss
// between them, so the reverb and echoes have starts, stops and tails. Each
// pair runs in one benchmark in alternating rounds and reports both medians
// in ms of CPU per second of audio (node_ms_per_audio_s, ref_ms_per_audio_s),
// their ratio and the load average (load1); the label names
// what the two do differently where that matters. A reference whose plugin
// is not installed, or a node the factory does not make, reports an error
// instead of a time.
#include <benchmark/benchmark.h>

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
    ReferencePlugin reference;
};

const std::vector<Job>& jobs() {
    static const std::vector<Job> all = {
        // The reverb at its defaults against three reverberators at theirs.
        {"reverb_gverb", 12, {}, {"gverb_1216.so", "gverb", {}}},
        {"reverb_plate", 12, {}, {"plate_1423.so", "plate", {}}},
        {"reverb_tap", 12, {}, {"tap_reverb.so", "tap_reverb", {}}},
        // A 350 ms echo with 35 % feedback on both sides.
        {"delay_tap", 13, {}, {"tap_echo.so", "tap_stereo_echo",
         {{"L Delay", 350.0f}, {"R/Haas Delay", 350.0f}, {"L Feedback", 35.0f}, {"R/Haas Feedback", 35.0f}},
         "node also filters and saturates its feedback"}},
        // Three chorus voices around 14 ms.
        {"chorus_swh", 14, {}, {"multivoice_chorus_1201.so", "multivoiceChorus",
         {{"Number of voices", 3.0f}, {"Delay base", 14.0f}}}},
        {"chorus_tap", 14, {}, {"tap_chorusflanger.so", "tap_chorusflanger", {{"Delay", 14.0f}, {"Frequency", 0.3f}},
         "reference reads one tap per channel where the node reads three voices"}},
        // A flanger sweeping from 1.5 ms with 50 % feedback.
        {"flanger_swh", 18, {}, {"flanger_1191.so", "flanger", {{"Delay base", 1.5f}, {"Feedback", 0.5f}}}},
        {"flanger_dj", 18, {}, {"dj_flanger_1438.so", "djFlanger", {{"Feedback", 50.0f}}}},
        {"flanger_tap", 18, {}, {"tap_chorusflanger.so", "tap_chorusflanger", {{"Delay", 1.5f}, {"Frequency", 0.3f}},
         "reference has no feedback"}},
        // Six all-pass stages at 0.3 Hz, 40 % feedback, against swh's six-stage LFO phaser.
        {"phaser_swh", 19, {{2, 40.0f}, {3, 2.0f}}, {"phasers_1217.so", "lfoPhaser",
         {{"LFO rate", 0.3f}, {"LFO depth", 0.7f}, {"Feedback", 0.4f}}}},
        // A 5.5 Hz vibrato against TAP's at the same rate, fully wet.
        {"vibrato_tap", 32, {}, {"tap_vibrato.so", "tap_vibrato", {{"Frequency", 5.5f}, {"Depth", 6.0f}}}},
        // The rest of the family on the same signal, with no reference plugin.
        {"reverb_shimmer", 12, {{7, 4.0f}}, {}},
        {"delay_crossfade_pingpong", 13, {{5, 1.0f}, {10, 1.0f}}, {}},
        {"chorus_six_voices", 14, {{8, 6.0f}, {6, 200.0f}}, {}},
        {"phaser_12_stages", 19, {{3, 4.0f}}, {}},
        {"ambient_pink", 21, {{0, 1.0f}}, {}},
        {"ambient_drone", 21, {{0, 4.0f}}, {}},
    };
    return all;
}

void BM_Time(benchmark::State& state, const Job& job) {
    std::unique_ptr<DspNode> node = makeDspNode(job.type, 1);
    if (!node) {
        state.SkipWithError("the factory makes no node of this type");
        return;
    }
    for (const auto& [index, value] : job.parameters) node->setParameter(index, value);
    runNodeBeside(state, *node, job.reference);
}

const bool registered = [] {
    for (const Job& job : jobs())
        benchmark::RegisterBenchmark((std::string("BM_Time/") + job.name).c_str(), BM_Time, job)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
