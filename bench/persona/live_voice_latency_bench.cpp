// Mouth to bus through a live AI voice on the running engine: the simulated
// USB mic plays a click train over a steady vowel (which keeps the voice gate
// open) into channel 0, whose voice is the generated echo voice at blockMs 60
// or 100 (every model of the pipeline runs; its generator plays the samples it
// is given, so a click comes out as a click). The mic's emission is
// cross-correlated with bus 0's lane. Beside the measured delay: the same path
// without a voice, the latency the engine reports (levels' bus figures, also
// compared window by window), the target 2 x blockMs + 30 ms, the silence the
// stage queues (2 x blockMs + 60), the share of wall time spent converting,
// and the underruns and catch-ups, with a note on each underrun's setting.
// Ticks are paced to the wall clock, as the conversion worker runs in it.
// Run the minute at blockMs 100 under taskset -c 0,1 for the two-core figure.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/bench_mic_to_bus.h"
#include "bench/core/bench_sim_root.h"
#include "engine/persona/persona_stage.h"

namespace {

using namespace mic_to_bus;

// Underruns lengthen the delay for good; clicks lie further apart than this.
constexpr double kMaxDelayMs = 1100.0;
// So measured and reported are compared window by window, each window's
// delay against that window's reports.
constexpr double kWindowSeconds = 4.0;

void useRuntime() {
    static const bool ready = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("vocari-live-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, dir / "onnxruntime.dll",
                                   std::filesystem::copy_options::skip_existing);
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, dir / "DirectML.dll",
                                   std::filesystem::copy_options::skip_existing);
        setenv("VOCARI_MODEL_DIR", dir.c_str(), 1);
        std::atexit([] {
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("vocari-live-bench-" + std::to_string(getpid())));
        });
        return true;
    }();
    (void)ready;
}

std::string model(const std::string& name) { return std::string(VOCARI_TEST_MODELS_DIR) + "/" + name; }

PersonaConfig echoVoice(double blockMs) {
    PersonaConfig c;
    c.voiceId = "echo";
    c.contentOnnx = model("content_echo.onnx");
    c.rmvpeOnnx = model("rmvpe.onnx");
    c.genOnnx = model("gen_echo.onnx");
    c.melBasisBin = model("mel_basis.bin");
    c.blockMs = blockMs;
    return c;
}

// A vowel on a slow 110..170 Hz glide at a tenth of full scale, with a
// 1 ms click at 0.7 after gaps longer than any delay measured, each gap a
// different length, so every lag up to kMaxDelayMs matches one click only.
std::vector<float> clicksOverAVowel() {
    const double gapsMs[] = {1200, 1330, 1260, 1410, 1150, 1380, 1220, 1290};
    double total = 0.0;
    for (double g : gapsMs) total += g;
    std::vector<float> x(size_t(total * 48.0), 0.0f);
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / kRate;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * t * 1000.0 / total);  // one glide per loop
        phase += 2.0 * M_PI * f0 / kRate;
        double s = 0.0;
        for (int h = 1; h * f0 < 4000.0; ++h) {
            const double f = h * f0;
            s += (1.0 / (1.0 + std::pow((f - 700.0) / 200.0, 2)) + 0.6 / (1.0 + std::pow((f - 1200.0) / 250.0, 2)) +
                  0.05) *
                 std::sin(h * phase);
        }
        x[i] = float(0.02 * s);
    }
    double at = 0.0;
    for (double g : gapsMs) {
        const size_t start = size_t(at * 48.0);
        for (size_t k = 0; k < 48; ++k)
            x[start + k] += float(0.7 * std::sin(M_PI * double(k) / 48.0));
        at += g;
    }
    return x;
}

struct VoiceRun {
    double measuredMs = -1, reportedBusMs = 0, reportedPersonaMs = 0;
    // Over windows of kWindowSeconds: measured minus reported, worst and mean.
    double worstGapMs = 0, meanGapMs = 0;
    int windows = 0;
    double convertShare = 0;
    uint32_t underruns = 0, catchups = 0;
    uint64_t blocks = 0;
    bool live = false;
    std::vector<std::string> notes;
};

// Prewarms, enables the echo voice on channel 0 and ticks until it is live.
PersonaStage* goLive(Rig& rig, double blockMs) {
    useRuntime();
    rig.engine->prewarmPersona(echoVoice(blockMs), false);
    rig.engine->requestPersona(0, echoVoice(blockMs));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(rig.engine->personaState().personaLiveMask.load() & 1u) && std::chrono::steady_clock::now() < deadline)
        rig.runPaced(10);
    return rig.engine->persona.liveStage[0].load();
}

// Notes where a shortfall came from: a conversion still running, a slow last
// block, a worker that did not get to run, or a late tick (the whole process
// held up).
class UnderrunWatch {
public:
    explicit UnderrunWatch(PersonaStage* stage)
        : stage(stage), seen(stage ? stage->underruns() : 0), passes(stage ? stage->workerPasses() : 0) {}
    void afterTick(std::vector<std::string>& notes) {
        const auto now = std::chrono::steady_clock::now();
        const double gapMs = std::chrono::duration<double, std::milli>(now - lastTick).count();
        lastTick = now;
        ++ticks;
        if (!stage) return;
        const uint64_t nowPasses = stage->workerPasses();
        if (stage->underruns() != seen && notes.size() < 12) {
            char note[200];
            std::snprintf(note, sizeof note,
                          "  underrun at %5.2f s: conversion running %.1f ms, last block %.1f ms, worker passes +%llu "
                          "since the last tick, tick gap %.1f ms",
                          ticks / 100.0, stage->blockRunningMs(), stage->lastBlockMs(),
                          static_cast<unsigned long long>(nowPasses - passes), gapMs);
            notes.push_back(note);
        }
        seen = stage->underruns();
        passes = nowPasses;
    }

private:
    PersonaStage* stage;
    uint32_t seen;
    uint64_t passes;
    int ticks = 0;
    std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
};

// Measured minus reported, window by window.
void compareWindows(const Timed& mic, const Timed& lane, const std::vector<double>& reportQpc,
                    const std::vector<double>& reportMs, VoiceRun& run) {
    const double window = kWindowSeconds * 1e7, reach = kMaxDelayMs * 1e4;
    for (double from = mic.qpc.empty() ? 0.0 : mic.qpc.front();
         !mic.qpc.empty() && from + window + reach <= mic.qpc.back(); from += window) {
        const double measured =
            crossCorrelatedDelayMs(slice(mic, from, from + window), slice(lane, from, from + window + reach), kMaxDelayMs);
        double reported = 0.0;
        int n = 0;
        for (size_t i = 0; i < reportQpc.size(); ++i)
            if (reportQpc[i] >= from && reportQpc[i] < from + window) reported += reportMs[i], ++n;
        if (measured < 0.0 || n == 0) continue;
        const double gap = measured - reported / n;
        if (std::fabs(gap) > std::fabs(run.worstGapMs)) run.worstGapMs = gap;
        run.meanGapMs += gap;
        ++run.windows;
    }
    if (run.windows) run.meanGapMs /= run.windows;
}

// Mouth to bus on one rig: without a voice when blockMs is 0.
VoiceRun measure(const std::string& wav, double blockMs, double seconds) {
    VoiceRun run;
    Rig rig(wav);
    PersonaStage* stage = blockMs > 0.0 ? goLive(rig, blockMs) : nullptr;
    run.live = stage != nullptr;
    if (blockMs > 0.0 && !stage) return run;
    rig.runPaced(150);  // the swap's fade, the gate and the converter settle
    rig.beginRecording(seconds);
    const uint32_t underrunsBefore = stage ? stage->underruns() : 0;
    const uint32_t catchupsBefore = stage ? stage->catchupDrops() : 0;
    const uint64_t microsBefore = stage ? stage->blockMicrosTotal() : 0;
    const uint64_t blocksBefore = stage ? stage->blocks() : 0;
    double personaSum = 0.0;
    std::vector<double> reportQpc, reportBus;
    UnderrunWatch watch(stage);
    const auto start = std::chrono::steady_clock::now();
    rig.runPaced(int(seconds * 100.0), [&] {
        watch.afterTick(run.notes);
        rig.collect();
        const MixStatus s = rig.status();
        personaSum += s.busPersonaLatencyMs;
        reportQpc.push_back(double(qpcNow()));
        reportBus.push_back(s.busLatencyMs);
    });
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (stage) {
        run.underruns = stage->underruns() - underrunsBefore;
        run.catchups = stage->catchupDrops() - catchupsBefore;
        run.blocks = stage->blocks() - blocksBefore;
        run.convertShare = double(stage->blockMicrosTotal() - microsBefore) / 1000.0 / wallMs;
    }
    for (double ms : reportBus) run.reportedBusMs += ms;
    if (!reportBus.empty()) {
        run.reportedBusMs /= double(reportBus.size());
        run.reportedPersonaMs = personaSum / double(reportBus.size());
    }
    run.measuredMs = crossCorrelatedDelayMs(rig.mic.got, rig.lane.recorded, kMaxDelayMs);
    compareWindows(rig.mic.got, rig.lane.recorded, reportQpc, reportBus, run);
    return run;
}

void runVoice(benchmark::State& state, double blockMs, double seconds) {
    BenchSimRoot root;
    const std::string wav = root.path.string() + "/clicks.wav";
    writeMicWav(wav, clicksOverAVowel());
    VoiceRun dry, voice;
    for (auto _ : state) {
        dry = measure(wav, 0.0, 4.0);
        voice = measure(wav, blockMs, seconds);
    }
    if (!voice.live) {
        state.SkipWithError("the voice never went live");
        return;
    }
    const double voicePart = voice.measuredMs - dry.measuredMs;
    const double target = 2.0 * blockMs + 30.0, prefill = 2.0 * blockMs + 60.0;
    state.counters["measured_ms"] = voice.measuredMs;
    state.counters["without_voice_ms"] = dry.measuredMs;
    state.counters["voice_measured_ms"] = voicePart;
    state.counters["voice_reported_ms"] = voice.reportedPersonaMs;
    state.counters["bus_reported_ms"] = voice.reportedBusMs;
    state.counters["target_ms"] = target;
    state.counters["prefill_ms"] = prefill;
    state.counters["convert_cpu_share"] = voice.convertShare;
    state.counters["underruns"] = voice.underruns;
    state.counters["window_gap_worst_ms"] = voice.worstGapMs;
    state.counters["catchup_drops"] = voice.catchups;
    std::printf("\nblockMs %.0f over %.0f s (%llu blocks)\n%-34s %10s %10s\n%-34s %10.2f %10.2f\n%-34s %10.2f %10.2f\n"
                "%-34s %10.2f %10.2f\n%-34s %10s %10.2f\n%-34s %10s %10.2f\n%-34s %10.3f\n%-34s %10u\n%-34s %10u\n"
                "measured - reported per %.0f s window: mean %.2f ms, worst %.2f ms over %d windows\n",
                blockMs, seconds, static_cast<unsigned long long>(voice.blocks), "", "measured", "reported",
                "mouth -> bus lane", voice.measuredMs, voice.reportedBusMs, "  of which the engine without voice",
                dry.measuredMs, dry.reportedBusMs, "  of which the voice", voicePart, voice.reportedPersonaMs,
                "target 2 x blockMs + 30", "", target, "queued silence 2 x blockMs + 60", "", prefill,
                "share of wall time converting", voice.convertShare, "underruns", voice.underruns,
                "catch-up drops", voice.catchups, kWindowSeconds, voice.meanGapMs, voice.worstGapMs, voice.windows);
    for (const std::string& note : voice.notes) std::printf("%s\n", note.c_str());
}

void BM_LiveVoiceMouthToBus(benchmark::State& state) { runVoice(state, double(state.range(0)), 8.0); }
BENCHMARK(BM_LiveVoiceMouthToBus)->Arg(60)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The minute at blockMs 100 the underrun target is judged on.
void BM_LiveVoiceMinute(benchmark::State& state) { runVoice(state, 100.0, 60.0); }
BENCHMARK(BM_LiveVoiceMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
