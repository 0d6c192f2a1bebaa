// Stretchers that share their analysed frames: the store itself, and voices
// transposed apart that sound exactly as they would each on their own, also
// when one idles and comes back on another block grid, when a call holds more
// frames than the store keeps, and across a long silence.
#include "engine/dsp/spectral/shared_analysis.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/dsp/spectral/spectral_stretcher.h"
#include "tests/support/voiced_signal.h"

namespace shared_analysis_test {

TEST(SharedAnalysis, KeepsTheNewestFramesAndPeaksByPosition) {
    SharedAnalysis store;
    store.configure(4, 2, 3);  // spectra of two bands
    const float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, c[4] = {9, 10, 11, 12};
    float got[4] = {};
    store.store(250, 0, a);
    store.store(250, 1, b);
    EXPECT_FALSE(store.fetch(250, 2, got));
    EXPECT_FALSE(store.fetch(500, 0, got));
    ASSERT_TRUE(store.fetch(250, 1, got));
    EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(b, b + 4));
    store.store(500, 0, c);  // takes the oldest slot's place
    EXPECT_FALSE(store.fetch(250, 0, got));
    ASSERT_TRUE(store.fetch(500, 0, got));
    EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(c, c + 4));
    // Peaks are named by their frame and the frame they were measured against.
    const float bins[2] = {3.25f, 17.5f};
    store.storePeaks(500, 250, bins, 2);
    store.storePeaks(750, 500, bins, 0);
    EXPECT_EQ(store.fetchPeaks(500, 0, got), -1);
    EXPECT_EQ(store.fetchPeaks(750, 500, got), 0);
    ASSERT_EQ(store.fetchPeaks(500, 250, got), 2);
    EXPECT_EQ(got[1], 17.5f);
    // Envelopes by their frame and the base they were smoothed about.
    ASSERT_EQ(store.envelopeFloats(), 4);
    store.storeEnvelope(500, 1.5f, b);
    EXPECT_FALSE(store.fetchEnvelope(500, 2.0f, got));
    EXPECT_FALSE(store.fetchEnvelope(250, 1.5f, got));
    ASSERT_TRUE(store.fetchEnvelope(500, 1.5f, got));
    EXPECT_EQ(std::vector<float>(got, got + 4), std::vector<float>(b, b + 4));
    store.clear();
    EXPECT_FALSE(store.fetch(250, 1, got));
    EXPECT_EQ(store.fetchPeaks(500, 250, got), -1);
    EXPECT_FALSE(store.fetchEnvelope(500, 1.5f, got));
}

TEST(SharedAnalysis, SharingVoicesSoundAsTheyDoAlone) {
    constexpr int kRate = 48000, kVoices = 3, kFrames = kRate * 2;
    const float semitones[kVoices] = {4.0f, -5.0f, 12.0f};
    const std::vector<float> voice = voicedSignal(
        kRate, kFrames, [](int i) { return 120.0 + 50.0 * double(i) / kRate; }, vowelA(), 0.4f);
    std::vector<float> second(voice.size());
    for (size_t i = 0; i < voice.size(); ++i) second[i] = 0.6f * voice[(i + 53) % voice.size()];
    // A stretch of silence long enough for the stretchers to stop working.
    std::vector<float> left = voice;
    std::fill(left.begin() + kRate / 2, left.begin() + kRate / 2 + 4800, 0.0f);
    std::fill(second.begin() + kRate / 2, second.begin() + kRate / 2 + 4800, 0.0f);
    // Call lengths: the mix thread's blocks, and one call holding more frames
    // than the store keeps.
    std::vector<int> calls;
    for (int at = 0; at < kFrames;) {
        const int n = (at >= kRate && at < kRate + 480) ? 3000 : 480;
        calls.push_back(std::min(n, kFrames - at));
        at += calls.back();
    }

    std::array<std::vector<float>, kVoices> outputs[2];
    for (int sharing = 0; sharing < 2; ++sharing) {
        SharedAnalysis store;
        std::array<SpectralStretcher, kVoices> voices;
        for (int v = 0; v < kVoices; ++v) {
            SpectralStretcher& s = voices[size_t(v)];
            s.configure(2, 1000, 250, true);
            if (v == 0) store.configure(2 * s.bands(), 4, s.bands() / 2 + 1);
            if (sharing) s.shareAnalysis(&store);
            s.seedGenerator(uint32_t(11 + v));
            s.reset();
            s.setTransposeSemitones(semitones[v], 0.0f);
            s.setFormantBase(150.0f / kRate);
            s.setFormantSemitones(0.0f, true);
            outputs[sharing][size_t(v)].assign(size_t(2 * kFrames), 0.0f);
        }
        int at = 0;
        for (int n : calls) {
            const float* ins[2] = {left.data() + at, second.data() + at};
            for (int v = 0; v < kVoices; ++v) {
                float* out = outputs[sharing][size_t(v)].data();
                float* outs[2] = {out + at, out + kFrames + at};
                // The second voice rests a while and comes back mid-hop.
                if (v == 1 && at >= kRate / 4 && at < kRate / 4 + 4800)
                    voices[size_t(v)].idle(ins, n);
                else
                    voices[size_t(v)].process(ins, n, outs, n);
            }
            at += n;
        }
    }
    for (int v = 0; v < kVoices; ++v) {
        SCOPED_TRACE(testing::Message() << "voice " << v);
        const std::vector<float>& alone = outputs[0][size_t(v)];
        const std::vector<float>& shared = outputs[1][size_t(v)];
        double energy = 0.0;
        for (float x : alone) energy += double(x) * x;
        ASSERT_GT(energy, 1.0);
        for (size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(shared[i], alone[i]) << "sample " << i;
    }
}

}  // namespace shared_analysis_test
