// Stretchers run together sound exactly as each run on its own: in step, with
// a member whose blocks have fewer steps, with one brought back from idling
// onto another block grid, across a long silence and a call longer than a hop.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/dsp/spectral/shared_analysis.h"
#include "engine/dsp/spectral/spectral_stretcher.h"
#include "tests/support/voiced_signal.h"

namespace spectral_stretcher_group_test {

namespace {

constexpr int kRate = 48000, kFrames = kRate * 2, kVoices = 3;

struct Case {
    const char* name;
    int channels;
    std::array<float, kVoices> semitones;
    bool idleOne;  // the second member idles a while, then rejoins off the others' grid
};

// Each member's output, channels one after another; `together` runs the
// members through processTogether wherever none is idling.
std::array<std::vector<float>, kVoices> runVoices(const Case& c, bool together) {
    const std::vector<float> voice = voicedSignal(
        kRate, kFrames, [](int i) { return 120.0 + 50.0 * double(i) / kRate; }, vowelA(), 0.4f);
    std::vector<float> left = voice, second(voice.size());
    for (size_t i = 0; i < voice.size(); ++i) second[i] = 0.6f * voice[(i + 53) % voice.size()];
    // Long enough for the stretchers to stop working, and start again.
    std::fill(left.begin() + kRate / 2, left.begin() + kRate / 2 + 4800, 0.0f);
    std::fill(second.begin() + kRate / 2, second.begin() + kRate / 2 + 4800, 0.0f);

    SharedAnalysis store;
    std::array<SpectralStretcher, kVoices> voices;
    std::array<std::vector<float>, kVoices> outputs;
    for (int v = 0; v < kVoices; ++v) {
        SpectralStretcher& s = voices[size_t(v)];
        s.configure(c.channels, 1000, 250, true);
        if (v == 0) store.configure(2 * s.bands(), 16, s.bands() / 2 + 1);
        s.shareAnalysis(&store);
        s.seedGenerator(uint32_t(11 + v));
        s.reset();
        s.setTransposeSemitones(c.semitones[size_t(v)], 0.0f);
        s.setFormantBase(150.0f / kRate);
        s.setFormantSemitones(0.0f, true);
        s.setFundamentalHint(v == 2 ? 0.0f : 0.004f);
        outputs[size_t(v)].assign(size_t(2 * kFrames), 0.0f);
    }
    SpectralStretcher* group[kVoices] = {&voices[0], &voices[1], &voices[2]};
    for (int at = 0; at < kFrames;) {
        const int n = std::min((at >= kRate && at < kRate + 480) ? 3000 : 480, kFrames - at);
        const float* ins[2] = {left.data() + at, second.data() + at};
        float* outs[kVoices][2];
        for (int v = 0; v < kVoices; ++v) {
            float* out = outputs[size_t(v)].data();
            outs[v][0] = out + at;
            outs[v][1] = out + kFrames + at;
        }
        const bool idling = c.idleOne && at >= kRate / 4 && at < kRate / 4 + 4800;
        if (together && !idling) {
            float* const* outputsOf[kVoices] = {outs[0], outs[1], outs[2]};
            SpectralStretcher::processTogether(group, kVoices, ins, n, outputsOf);
        } else {
            for (int v = 0; v < kVoices; ++v) {
                if (idling && v == 1)
                    voices[size_t(v)].idle(ins, n);
                else
                    voices[size_t(v)].process(ins, n, outs[v], n);
            }
        }
        at += n;
    }
    return outputs;
}

}  // namespace

TEST(SpectralStretcherGroup, MembersRunTogetherSoundAsTheyDoAlone) {
    const Case cases[] = {
        {"stereo, all transposed", 2, {4.0f, -5.0f, 12.0f}, false},
        {"mono, all transposed", 1, {7.0f, 3.0f, -12.0f}, false},
        {"stereo, one untransposed", 2, {4.0f, 0.0f, 9.5f}, false},
        {"stereo, one rejoins from idling", 2, {4.0f, -5.0f, 12.0f}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto alone = runVoices(c, false);
        const auto together = runVoices(c, true);
        for (int v = 0; v < kVoices; ++v) {
            SCOPED_TRACE(testing::Message() << "member " << v);
            double energy = 0.0;
            for (float x : alone[size_t(v)]) energy += double(x) * x;
            ASSERT_GT(energy, 1.0);
            for (size_t i = 0; i < alone[size_t(v)].size(); ++i)
                ASSERT_EQ(together[size_t(v)][i], alone[size_t(v)][i]) << "sample " << i;
        }
    }
}

}  // namespace spectral_stretcher_group_test
