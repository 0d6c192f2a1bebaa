// A live AI voice at blockMs 60 and 100 on the real runtime with the generated
// models, driven as the mix thread drives it: one 480-frame block every 10 ms
// in real time. A click train goes in; the delay of the stage's output is
// found by cross-correlating the two envelopes and shown beside the latency
// the stage reports (and the target, 2 x blockMs + 30 ms), with the share of
// wall time spent converting and the underruns after the queued silence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/persona/persona_stage.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;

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

PersonaConfig liveVoice(double blockMs) {
    PersonaConfig c;
    c.contentOnnx = model("content.onnx");
    c.rmvpeOnnx = model("rmvpe.onnx");
    c.genOnnx = model("gen.onnx");
    c.melBasisBin = model("mel_basis.bin");
    c.speakerId = 7;
    c.blockMs = blockMs;
    return c;
}

// 5 ms bursts of a 1 kHz tone every 400 ms (a click train the content
// encoder answers with output frames of its own).
float clickTrain(size_t frame) {
    const size_t period = kRate * 2 / 5, burst = kRate / 200;
    const size_t at = frame % period;
    return at < burst ? float(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(at) / kRate)) : 0.0f;
}

// Energy per millisecond.
std::vector<double> envelope(const std::vector<float>& x) {
    std::vector<double> e(x.size() / 48, 0.0);
    for (size_t i = 0; i < e.size() * 48; ++i) e[i / 48] += double(x[i]) * double(x[i]);
    return e;
}

// The delay in ms (0 to maxMs) at which `out` best matches `in`.
int delayMs(const std::vector<double>& in, const std::vector<double>& out, int maxMs) {
    int best = 0;
    double bestScore = -1.0;
    for (int lag = 0; lag <= maxMs; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (size_t i = size_t(lag); i < out.size(); ++i) {
            xy += out[i] * in[i - size_t(lag)];
            xx += in[i - size_t(lag)] * in[i - size_t(lag)];
            yy += out[i] * out[i];
        }
        const double s = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
        if (s > bestScore) {
            bestScore = s;
            best = lag;
        }
    }
    return best;
}

// Runs the stage for `seconds` of real time and reports what it measured.
void runLive(benchmark::State& state, double blockMs, double seconds) {
    useRuntime();
    PersonaStageHandle stage = PersonaStage::create(liveVoice(blockMs), kRate, false, nullptr, 0, nullptr);
    const size_t passes = size_t(seconds * 100.0);
    std::vector<float> in(passes * kBlock), out(passes * kBlock);
    for (size_t i = 0; i < in.size(); ++i) in[i] = clickTrain(i);
    double reportedFrames = 0.0;
    size_t reportedCount = 0;
    const uint64_t prefillPasses = uint64_t(stage->prefillFrames()) / kBlock + 1;
    uint32_t underrunsAtPrefill = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t p = 0; p < passes; ++p) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(10000 * p));
            float* block = out.data() + p * kBlock;
            std::copy(in.begin() + long(p * kBlock), in.begin() + long((p + 1) * kBlock), block);
            stage->process(block, kBlock, 1);
            if (p == prefillPasses) underrunsAtPrefill = stage->underruns();
            if (p > prefillPasses) {
                reportedFrames += stage->latencyFrames();
                ++reportedCount;
            }
        }
        const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.counters["measured_ms"] = delayMs(envelope(in), envelope(out), int(4 * blockMs + 200));
        state.counters["reported_ms"] = reportedCount ? reportedFrames / double(reportedCount) * 1000.0 / kRate : 0.0;
        state.counters["target_ms"] = 2.0 * blockMs + 30.0;
        state.counters["prefill_ms"] = stage->prefillFrames() * 1000.0 / kRate;
        state.counters["convert_cpu_share"] = double(stage->blockMicrosTotal()) / 1000.0 / wallMs;
        state.counters["blocks"] = double(stage->blocks());
        state.counters["underruns_after_prefill"] = stage->underruns() - underrunsAtPrefill;
    }
    PersonaStage::destroy(stage);
}

void BM_LiveVoiceLatency(benchmark::State& state) { runLive(state, double(state.range(0)), 8.0); }
BENCHMARK(BM_LiveVoiceLatency)->Arg(60)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The minute at blockMs 100 the underrun target is judged on (run it under
// taskset -c 0,1 for the two-core figure).
void BM_LiveVoiceMinute(benchmark::State& state) { runLive(state, 100.0, 60.0); }
BENCHMARK(BM_LiveVoiceMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
