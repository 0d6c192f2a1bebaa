// The latency an AI stage reports against the delay its output really has:
// the generated echo voice (every model of the pipeline runs; its generator
// plays back the samples it is given) is fed clicks over a vowel, one mix
// block at a time, each block converted before the next, and the delay is
// found by cross-correlating what went in with what came out.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/persona/persona_stage.h"
#include "tests/persona/ai_test_runtime.h"

namespace stage_latency_test {

namespace {

constexpr int kRate = 48000;

PersonaConfig echoVoice(double blockMs) {
    PersonaConfig c;
    c.contentOnnx = testModel("content_echo.onnx");
    c.rmvpeOnnx = testModel("rmvpe.onnx");
    c.genOnnx = testModel("gen_echo.onnx");
    c.melBasisBin = testModel("mel_basis.bin");
    c.blockMs = blockMs;
    return c;
}

// A vowel on a 110..170 Hz glide at about a tenth of full scale (it keeps
// the voice gate open), with a 1 ms click every 700 ms.
std::vector<float> clicksOverAVowel(size_t frames) {
    std::vector<float> x(frames);
    double phase = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.3 * t);
        phase += 2.0 * M_PI * f0 / kRate;
        double s = 0.0;
        for (int h = 1; h * f0 < 4000.0; ++h) {
            const double f = h * f0;
            s += (1.0 / (1.0 + std::pow((f - 700.0) / 200.0, 2)) + 0.6 / (1.0 + std::pow((f - 1200.0) / 250.0, 2)) +
                  0.05) *
                 std::sin(h * phase);
        }
        const size_t inClick = i % size_t(kRate * 7 / 10);
        x[i] = float(0.02 * s + (inClick < 48 ? 0.7 * std::sin(M_PI * double(inClick) / 48.0) : 0.0));
    }
    return x;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b, size_t lag) {
    double sum = 0.0;
    for (size_t i = 0; i + lag < b.size() && i < a.size(); ++i) sum += a[i] * b[i + lag];
    return sum;
}

// The lag in samples (up to maxLag) at which `out` best matches `in`: found
// on 1 ms energy envelopes, then on the waveforms within 2 ms of that.
int delayOf(const std::vector<float>& in, const std::vector<float>& out, int maxLag) {
    auto envelope = [](const std::vector<float>& x) {
        std::vector<double> e(x.size() / 48, 0.0);
        for (size_t i = 0; i < e.size() * 48; ++i) e[i / 48] += double(x[i]) * x[i];
        return e;
    };
    const std::vector<double> ei = envelope(in), eo = envelope(out);
    size_t coarse = 0;
    for (size_t lag = 1; lag <= size_t(maxLag / 48); ++lag)
        if (correlation(ei, eo, lag) > correlation(ei, eo, coarse)) coarse = lag;
    const std::vector<double> wi(in.begin(), in.end()), wo(out.begin(), out.end());
    size_t fine = coarse * 48 >= 96 ? coarse * 48 - 96 : 0;
    for (size_t lag = fine + 1; lag <= coarse * 48 + 96; ++lag)
        if (correlation(wi, wo, lag) > correlation(wi, wo, fine)) fine = lag;
    return int(fine);
}

// One mix block through the stage, then the worker's pass over it: the pass
// that starts after the block was queued has ended once a later one starts.
void processAndConvert(PersonaStage& stage, float* block, int frames) {
    stage.process(block, frames, 1);
    const uint64_t passes = stage.workerPasses();
    while (stage.workerPasses() < passes + 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

// The converter's alignment window and crossfade, the resamplers, the queued
// silence and whatever waits in the rings and the gate's unfinished frame add
// up to the delay a listener hears; mix passes that are not whole gate frames
// leave part of a frame waiting, which the figure counts too.
TEST(StageLatency, TheReportedLatencyIsTheDelayOfTheConvertedVoice) {
    TestRuntimeFolder runtime;
    struct Case {
        double blockMs;
        int passFrames;
    } cases[] = {{60.0, 480}, {100.0, 441}};
    for (const Case& c : cases) {
        PersonaStageHandle stage = PersonaStage::create(echoVoice(c.blockMs), kRate, false, nullptr, 0, nullptr);
        const size_t passes = size_t(3 * kRate / c.passFrames);
        const std::vector<float> in = clicksOverAVowel(passes * size_t(c.passFrames));
        std::vector<float> out = in;
        double reported = 0.0;
        int readings = 0;
        for (size_t p = 0; p < passes; ++p) {
            processAndConvert(*stage, out.data() + p * size_t(c.passFrames), c.passFrames);
            if (p >= passes / 2) {
                reported += stage->latencyFrames();
                ++readings;
            }
        }
        EXPECT_EQ(stage->underruns(), 0u) << c.blockMs;
        const int measured = delayOf(in, out, kRate * 6 / 10);
        // The queued silence alone is far from it: the converter's part is real.
        EXPECT_GT(measured, stage->prefillFrames() + kRate / 20) << c.blockMs;
        EXPECT_NEAR(reported / readings, double(measured), 48.0) << "blockMs " << c.blockMs;
        PersonaStage::destroy(stage);
    }
}

}  // namespace stage_latency_test
