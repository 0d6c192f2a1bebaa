// The delay-line family, the reverb and the ambient beds against LADSPA
// plugins from Debian doing the same job, side by side on one 10 s stereo
// signal at 48 kHz in 480-frame blocks: a stepped voice in syllables with hiss
// between them, so the reverb and echoes have starts, stops and tails. Reports
// CPU per second of audio (ms_cpu_per_audio_s) and the share of one core
// (pct_core). A reference whose plugin is not installed, or a node the
// factory does not make, reports an error instead of a time.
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
    const char* library;  // null: no reference does this job
    const char* label;
    std::vector<std::pair<const char*, float>> controls;
};

const std::vector<Job>& jobs() {
    static const std::vector<Job> all = {
        // The reverb at its defaults against three reverberators at theirs.
        {"reverb_gverb", 12, {}, "gverb_1216.so", "gverb", {}},
        {"reverb_plate", 12, {}, "plate_1423.so", "plate", {}},
        {"reverb_tap", 12, {}, "tap_reverb.so", "tap_reverb", {}},
        // A 350 ms echo with 35 % feedback.
        {"delay_swh", 13, {}, "delay_1898.so", "delay_l", {{"Max Delay", 2.0f}, {"Delay Time", 0.35f}}},
        {"delay_tap", 13, {}, "tap_echo.so", "tap_stereo_echo",
         {{"L Delay", 350.0f}, {"R/Haas Delay", 350.0f}, {"L Feedback", 35.0f}, {"R/Haas Feedback", 35.0f}}},
        // Three chorus voices around 14 ms.
        {"chorus_swh", 14, {}, "multivoice_chorus_1201.so", "multivoiceChorus",
         {{"Number of voices", 3.0f}, {"Delay base", 14.0f}}},
        {"chorus_tap", 14, {}, "tap_chorusflanger.so", "tap_chorusflanger", {{"Delay", 14.0f}, {"Frequency", 0.3f}}},
        // A flanger sweeping from 1.5 ms with 50 % feedback.
        {"flanger_swh", 18, {}, "flanger_1191.so", "flanger", {{"Delay base", 1.5f}, {"Feedback", 0.5f}}},
        {"flanger_dj", 18, {}, "dj_flanger_1438.so", "djFlanger", {{"Feedback", 50.0f}}},
        {"flanger_tap", 18, {}, "tap_chorusflanger.so", "tap_chorusflanger", {{"Delay", 1.5f}, {"Frequency", 0.3f}}},
        // The rest of the family on the same signal, with no reference plugin.
        {"reverb_shimmer", 12, {{7, 4.0f}}, nullptr, nullptr, {}},
        {"delay_crossfade_pingpong", 13, {{5, 1.0f}, {10, 1.0f}}, nullptr, nullptr, {}},
        {"chorus_six_voices", 14, {{8, 6.0f}, {6, 200.0f}}, nullptr, nullptr, {}},
        {"phaser_12_stages", 19, {{3, 4.0f}}, nullptr, nullptr, {}},
        {"phaser", 19, {}, nullptr, nullptr, {}},
        {"vibrato", 32, {}, nullptr, nullptr, {}},
        {"ambient_pink", 21, {{0, 1.0f}}, nullptr, nullptr, {}},
        {"ambient_drone", 21, {{0, 4.0f}}, nullptr, nullptr, {}},
    };
    return all;
}

void BM_TimeNode(benchmark::State& state, const Job& job) {
    std::unique_ptr<DspNode> node = makeDspNode(job.type, 1);
    if (!node) {
        state.SkipWithError("the factory makes no node of this type");
        return;
    }
    for (const auto& [index, value] : job.parameters) node->setParameter(index, value);
    runBlocks(state, [&](float* block) { node->process(block, kBlock, 2, kRate); });
}

#ifdef VOCARI_REF_LADSPA
void BM_TimeReference(benchmark::State& state, const Job& job) {
    runReference(state, job.library, job.label, job.controls);
}
#endif

// Node and reference next to each other, job by job.
const bool registered = [] {
    for (const Job& job : jobs()) {
        benchmark::RegisterBenchmark((std::string("BM_TimeNode/") + job.name).c_str(), BM_TimeNode, job)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
#ifdef VOCARI_REF_LADSPA
        if (!job.library) continue;
        benchmark::RegisterBenchmark((std::string("BM_TimeReference/") + job.name).c_str(), BM_TimeReference, job)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    return true;
}();

}  // namespace
