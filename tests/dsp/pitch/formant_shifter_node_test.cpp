// The formant shifter: transparency at 0 semitones, the envelope moving with
// the Formant parameter while the pitch stays, the noise gate on shifting,
// silence, channels, the model sizes and input guarding.
#include "engine/dsp/pitch/formant_shifter_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/pitch_estimate.h"
#include "tests/support/voiced_signal.h"

namespace formant_shifter_node_test {

namespace {

// Pushes synthetic vowels, noise and silence through the node in 10 ms blocks and judges the audio
// it writes back in place. levelDb, harmonicPowerDb and tiltDb build on one another to turn a
// stretch of samples into band levels, which are compared with the same stretch of the input. The
// spectral checks start half a second in, when the node has had time to settle. A new node is
// built for each case, so no filter state passes from one to the next.
constexpr int kRate = 48000;
constexpr int kBlock = 480;

void runMono(FormantShifterNode& node, std::vector<float>& x) {
    // Only whole blocks are processed: a tail shorter than 480 samples would stay as input, so the
    // signals here are 24000 or 48000 samples long.
    for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) node.process(x.data() + at, kBlock, 1, kRate);
}

// Level in dB of x[start..start+n) at frequency hz (Hann-windowed single bin).
double levelDb(const std::vector<float>& x, size_t start, int n, double hz) {
    double re = 0.0, im = 0.0;
    for (int i = 0; i < n; ++i) {
        // The Hann window keeps neighbouring harmonics out of the reading. At 8192 samples its
        // main lobe reaches about 12 Hz to either side, far less than the 110 Hz between the
        // closest harmonics used here.
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1));
        const double ph = 2.0 * M_PI * hz * i / kRate;
        re += w * x[start + size_t(i)] * std::cos(ph);
        im += w * x[start + size_t(i)] * std::sin(ph);
    }
    // The sum is not divided by the window's gain, so levels compare only between stretches of
    // equal n. The tiny addend stops log10 at -300 dB for silence instead of minus infinity.
    return 10.0 * std::log10(re * re + im * im + 1e-30);
}

// Power in dB of the harmonics of f0 that fall in [lowHz, highHz).
double harmonicPowerDb(const std::vector<float>& x, size_t start, int n, double f0, double lowHz, double highHz) {
    double power = 0.0;
    // Counting from h = 1 leaves DC out, and the open upper end keeps a harmonic from landing in
    // two adjacent bands. With f0 = 110, the band from 125 to 250 Hz holds just 220 Hz.
    for (int h = 1; h * f0 < highHz; ++h)
        if (h * f0 >= lowHz) power += std::pow(10.0, levelDb(x, start, n, h * f0) / 10.0);
    return 10.0 * std::log10(power + 1e-30);
}

// Level above 1.5 kHz relative to the level below 1 kHz: rises as formants move up.
double tiltDb(const std::vector<float>& x, size_t start, int n, double f0) {
    // A difference of two dB values is a power ratio, so a plain change of loudness cancels out
    // and only the shape of the spectrum counts.
    return harmonicPowerDb(x, start, n, f0, 1500.0, 5000.0) - harmonicPowerDb(x, start, n, f0, 0.0, 1000.0);
}

std::vector<float> whiteNoise(int frames, float level) {
    std::vector<float> x(static_cast<size_t>(frames));
    uint32_t s = 99;
    for (float& v : x) {
        // A xorshift generator with a fixed seed gives the same noise on every run. The seed must
        // not be 0, which the shifts would keep at 0. Dividing by 2^31 and taking 1 away maps the
        // integer to -1..1.
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        v = level * (float(s) / 2147483648.0f - 1.0f);
    }
    return x;
}

}  // namespace

TEST(FormantShifterNode, AtZeroSemitonesVowelsKeepTheirSpectrumAndPitch) {
    for (double f0 : {110.0, 140.0, 200.0}) {
        SCOPED_TRACE(f0);
        // No parameter is set, so transparency is checked on the node's default settings.
        FormantShifterNode node(1);
        EXPECT_EQ(node.latencySamples(kRate), 0);
        EXPECT_EQ(node.maxLatencySamples(), 0);
        const std::vector<float> in = voicedSignal(kRate, kRate, [&](int) { return f0; }, vowelA());
        std::vector<float> out = in;
        runMono(node, out);
        const size_t start = 24000;
        const int n = 8192;
        // Octave bands from 125 Hz to 4 kHz: the two fitted models describe
        // the same envelope, so no band moves by a dB.
        for (double low = 125.0; low < 4000.0; low *= 2.0) {
            EXPECT_NEAR(harmonicPowerDb(out, start, n, f0, low, 2.0 * low),
                        harmonicPowerDb(in, start, n, f0, low, 2.0 * low), 1.0)
                << "band from " << low << " Hz";
        }
        EXPECT_NEAR(medianPitchHz(out, start, 8192, kRate), f0, 0.5);
        EXPECT_EQ(node.rejectedSamples, 0u);
    }
}

TEST(FormantShifterNode, FormantMovesTheEnvelopeOfVoicesButNotOfNoise) {
    const double f0 = 120.0;
    const std::vector<float> vowel = voicedSignal(kRate, kRate, [&](int) { return f0; }, vowelA());
    const double before = tiltDb(vowel, 24000, 8192, f0);
    const struct {
        float semitones;
        // Bounds in dB on how far the tilt may move: 7 semitones up must raise it by more than 3,
        // 7 down must lower it by more than 3, and the 40 catches a filter that runs away.
        double lowChange, highChange;
    } cases[] = {{7.0f, 3.0, 40.0}, {-7.0f, -40.0, -3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.semitones);
        FormantShifterNode node(1);
        node.setParameter(FormantShifterNode::kFormant, c.semitones);
        std::vector<float> out = vowel;
        runMono(node, out);
        const double change = tiltDb(out, 24000, 8192, f0) - before;
        EXPECT_GT(change, c.lowChange);
        EXPECT_LT(change, c.highChange);
        EXPECT_NEAR(medianPitchHz(out, 24000, 8192, kRate), f0, 0.5);
    }

    // Noise crosses zero far more often than a voice: it is left as it was.
    FormantShifterNode node(1);
    node.setParameter(FormantShifterNode::kFormant, 12.0f);
    const std::vector<float> noise = whiteNoise(kRate / 2, 0.2f);
    std::vector<float> out = noise;
    runMono(node, out);
    double energyIn = 0.0, energyDiff = 0.0;
    for (size_t i = 4096; i < out.size(); ++i) {
        energyIn += double(noise[i]) * noise[i];
        // Subtracting sample by sample works only because the node adds no delay; even a short one
        // would make the difference as large as the noise itself. The limit of 0.05 puts the
        // change about 13 dB under the input.
        energyDiff += double(out[i] - noise[i]) * (out[i] - noise[i]);
    }
    EXPECT_LT(energyDiff / energyIn, 0.05);
}

TEST(FormantShifterNode, SilenceStaysSilentAndResetsTheFilters) {
    FormantShifterNode node(1);
    node.setParameter(FormantShifterNode::kFormant, 9.0f);
    std::vector<float> x = voicedSignal(kRate, kRate / 4, [](int) { return 180.0; }, vowelA());
    x.resize(size_t(kRate / 2), 0.0f);
    runMono(node, x);
    // Two hops into the silence the models are pass-throughs and only the
    // denormal guard remains.
    for (size_t i = size_t(kRate / 4) + 2048; i < x.size(); ++i) ASSERT_LT(std::fabs(x[i]), 1e-15f) << i;
}

TEST(FormantShifterNode, ProcessesTwoChannelsApartAndLeavesTheRestAlone) {
    FormantShifterNode node(1);
    node.setParameter(FormantShifterNode::kFormant, 6.0f);
    const int frames = kRate / 2;
    const std::vector<float> a = voicedSignal(kRate, frames, [](int) { return 130.0; }, vowelA());
    std::vector<float> x(size_t(frames) * 3);
    for (int i = 0; i < frames; ++i) {
        x[size_t(i) * 3] = a[size_t(i)];
        // Channel 1 is silent between two voiced channels, so a leak from either side would show
        // in it.
        x[size_t(i) * 3 + 1] = 0.0f;
        x[size_t(i) * 3 + 2] = a[size_t(i)];
    }
    const std::vector<float> in = x;
    for (int at = 0; at < frames; at += kBlock) node.process(x.data() + size_t(at) * 3, kBlock, 3, kRate);
    double changed = 0.0;
    for (int i = 0; i < frames; ++i) {
        changed += std::fabs(x[size_t(i) * 3] - in[size_t(i) * 3]);
        ASSERT_LT(std::fabs(x[size_t(i) * 3 + 1]), 1e-15f) << "silent channel 1 stays silent at " << i;
        ASSERT_EQ(x[size_t(i) * 3 + 2], in[size_t(i) * 3 + 2]) << "channel 2 is not touched at " << i;
    }
    // Without this check a node that did nothing would pass the two assertions above.
    EXPECT_GT(changed / frames, 0.01);
}

TEST(FormantShifterNode, QualityAndOrderChooseFrameLengthAndModelSize) {
    const struct {
        float value;
        // Values between steps go to the nearest one and values outside the range to its ends: 0.6
        // acts as 1, -1 as 0 and 9 as 2.
        int frame, order;
    } cases[] = {{-1.0f, 512, 14}, {0.0f, 512, 14}, {0.6f, 768, 20}, {1.0f, 768, 20}, {2.0f, 1024, 28}, {9.0f, 1024, 28}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        FormantShifterNode node(1);
        node.setParameter(FormantShifterNode::kQuality, c.value);
        node.setParameter(FormantShifterNode::kOrder, c.value);
        EXPECT_EQ(node.frameLength(), c.frame);
        EXPECT_EQ(node.order(), c.order);
    }
    // The defaults sit on different steps: the frame length matches Quality 0, the order matches
    // Order 1.
    FormantShifterNode fresh(1);
    EXPECT_EQ(fresh.frameLength(), 512);
    EXPECT_EQ(fresh.order(), 20);
}

TEST(FormantShifterNode, NonFiniteInputIsCountedAndDoesNotSilenceTheChannel) {
    FormantShifterNode node(1);
    node.setParameter(FormantShifterNode::kFormant, 4.0f);
    std::vector<float> x = voicedSignal(kRate, kRate / 2, [](int) { return 160.0; }, vowelA());
    // Both bad samples fall inside the block that starts at 4800. A NaN kept in recursive filter
    // state would spoil every later output sample, hence the check over the whole signal.
    x[5000] = std::nanf("");
    x[5001] = INFINITY;
    runMono(node, x);
    EXPECT_EQ(node.rejectedSamples, 2u);
    double energy = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_TRUE(std::isfinite(x[i])) << i;
        // Energy is summed from sample 8000 on, well after the bad input, so a channel muted for
        // good would fail the level check below.
        if (i >= 8000) energy += double(x[i]) * x[i];
    }
    EXPECT_GT(energy / double(x.size() - 8000), 1e-3);
}

}  // namespace formant_shifter_node_test
