#include "engine/dsp/primitives/polyphase_src.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace polyphase_src_test {

namespace {

std::vector<float> stereoConstant(uint32_t frames, float value) { return std::vector<float>(frames * 2, value); }

std::vector<float> stereoSine(uint32_t frames, double hz, double rate, uint32_t offset = 0) {
    std::vector<float> s(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        const float v = float(0.5 * std::sin(2.0 * M_PI * hz * (i + offset) / rate));
        s[2 * i] = v;
        s[2 * i + 1] = -v;
    }
    return s;
}

}  // namespace

TEST(PolyphaseSrc, DesignFollowsTheSourceRate) {
    struct Case {
        double rate;
        double cutoff;
        uint32_t halfTaps;
        double step;
    };
    const Case cases[] = {
        {48000, 0.4825, 67, 1.0},
        {44100, 0.4825, 67, 44100.0 / 48000},
        {96000, 0.24125, 133, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        PolyphaseSrc src(c.rate);
        EXPECT_NEAR(src.cutoff, c.cutoff, 1e-12);
        EXPECT_EQ(src.halfTaps, c.halfTaps);
        EXPECT_EQ(src.taps, 2 * c.halfTaps);
        EXPECT_DOUBLE_EQ(src.step, c.step);
        EXPECT_EQ(src.coefficients.size(), size_t(src.phases + 1) * src.taps);
        EXPECT_EQ(src.history.size(), size_t(src.taps - 1) * 2);
        for (uint32_t p = 0; p <= src.phases; p += 256) {
            double sum = 0;
            for (uint32_t k = 0; k < src.taps; ++k) sum += src.coefficients[p * src.taps + k];
            EXPECT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
        }
    }
}

TEST(PolyphaseSrc, LookAheadIsHeldBackOnlyOnce) {
    PolyphaseSrc src(48000);
    const uint32_t n = 480;
    std::vector<float> out(4096);
    auto in = stereoConstant(n, 0.5f);
    EXPECT_EQ(src.process(in.data(), n, out.data(), 2048), n - src.halfTaps);
    for (int block = 0; block < 5; ++block) {
        EXPECT_EQ(src.process(in.data(), n, out.data(), 2048), n);
        for (uint32_t i = 0; i < n * 2; ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6f) << "block " << block << " sample " << i;
    }
    EXPECT_EQ(src.process(in.data(), 0, out.data(), 2048), 0u);
    // A reset forgets the history and the position.
    src.reset();
    EXPECT_EQ(src.process(in.data(), n, out.data(), 2048), n - src.halfTaps);
}

TEST(PolyphaseSrc, BlocksSmallerThanTheFilterJoinWithoutASeam) {
    // The same sine fed in one block and in blocks of 7 frames must agree,
    // which fails when the history of a short block is carried over wrongly.
    const uint32_t total = 2100;
    auto sine = stereoSine(total, 997.0, 44100.0);
    PolyphaseSrc whole(44100), chunked(44100);
    std::vector<float> a(8192), b(8192);
    const uint32_t made = whole.process(sine.data(), total, a.data(), 4096);
    uint32_t madeChunked = 0;
    for (uint32_t at = 0; at < total; at += 7)
        madeChunked += chunked.process(sine.data() + at * 2, std::min(7u, total - at),
                                       b.data() + madeChunked * 2, 4096 - madeChunked);
    ASSERT_EQ(made, madeChunked);
    for (uint32_t i = 0; i < made * 2; ++i) ASSERT_NEAR(a[i], b[i], 1e-6f) << i;
}

TEST(PolyphaseSrc, ResamplesATone) {
    // 1 kHz at 44.1 kHz comes out as 1 kHz at 48 kHz, delayed by the look-ahead.
    PolyphaseSrc src(44100);
    const uint32_t n = 441;
    std::vector<float> out(1024);
    std::vector<float> all;
    for (uint32_t block = 0; block < 20; ++block) {
        auto in = stereoSine(n, 1000.0, 44100.0, block * n);
        const uint32_t made = src.process(in.data(), n, out.data(), 512);
        all.insert(all.end(), out.begin(), out.begin() + made * 2);
    }
    // Output frame m is input time m / 48000: the look-ahead delays delivery, not the signal.
    double worst = 0;
    for (size_t i = 200; i < all.size() / 2; ++i) {  // past the start-up from zero history
        const double t = double(i) / 48000.0;
        const double want = 0.5 * std::sin(2.0 * M_PI * 1000.0 * t);
        worst = std::max(worst, std::fabs(all[2 * i] - want));
        ASSERT_NEAR(all[2 * i + 1], -all[2 * i], 1e-6);
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(PolyphaseSrc, RatioIsHeldWithinFiveThousandPpm) {
    PolyphaseSrc src(44100);
    struct Case {
        double ratio, step;
    };
    const Case cases[] = {{1.0, 44100.0 / 48000}, {1.003, 1.003 * 44100 / 48000}, {1.2, 1.005 * 44100 / 48000},
                          {0.5, 0.995 * 44100 / 48000}};
    for (const Case& c : cases) {
        src.setRatio(c.ratio);
        EXPECT_DOUBLE_EQ(src.step, c.step) << c.ratio;
    }
}

namespace {

// The resampler as its rule is written: one output frame at a time, the row
// interpolated tap by tap and every product summed in order, in double.
std::vector<float> referenceResample(const PolyphaseSrc& design, const std::vector<float>& input, double step) {
    const int64_t taps = design.taps, half = design.halfTaps, n = int64_t(input.size() / 2);
    const auto frame = [&](int64_t j, int ch) { return j < 0 ? 0.0 : double(input[size_t(2 * j + ch)]); };
    std::vector<float> out;
    for (double position = 0.0;; position += step) {
        const int64_t i = int64_t(std::floor(position));
        if (i + half > n - 1) break;
        const double u = (position - std::floor(position)) * design.phases;
        const int64_t p = std::min<int64_t>(int64_t(u), design.phases - 1);
        const double g = u - double(p);
        const float* c0 = &design.coefficients[size_t(p * taps)];
        const float* c1 = c0 + taps;
        for (int ch = 0; ch < 2; ++ch) {
            double sum = 0.0;
            for (int64_t k = 0; k < taps; ++k)
                sum += (double(c0[k]) + (double(c1[k]) - double(c0[k])) * g) * frame(i - half + 1 + k, ch);
            out.push_back(float(sum));
        }
    }
    return out;
}

}  // namespace

// Every kernel this processor runs gives what the rule gives, fed in pass-sized blocks: the order of the double sums may
// differ, which moves a result by at most a rounding of the float output.
TEST(PolyphaseSrc, FastKernelsMatchTheRuleAsWritten) {
    struct Case {
        double rate;
        double ratio;
    };
    // Ratios near 1 let four frames share their rows (rising, falling, exactly 1); the others leap rows.
    const Case cases[] = {{48000, 1.0},    {48000, 1.0005}, {48000, 1.0002}, {48000, 0.9995}, {48000, 0.997},
                          {48000, 1.003},  {44100, 1.0},    {96000, 1.003}};
    float worstOfAll = 0.0f;
    std::vector<PolyphaseRunFn> kernels{polyphaseRunBaseline};
    if (wideKernelAvailable()) kernels.push_back(polyphaseRunWide);
    if (avx512KernelAvailable()) kernels.push_back(polyphaseRunAvx512);
    for (const Case& c : cases) {
        const uint32_t block = uint32_t(c.rate / 100);
        const std::vector<float> input = stereoSine(block * 20, 997.0, c.rate);
        PolyphaseSrc design(c.rate);
        design.setRatio(c.ratio);
        const std::vector<float> expected = referenceResample(design, input, design.step);
        for (size_t kernel = 0; kernel < kernels.size(); ++kernel) {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz at " << c.ratio << ", kernel " << kernel);
            PolyphaseSrc src(c.rate);
            src.kernel = kernels[kernel];
            src.setRatio(c.ratio);
            std::vector<float> out(4096);
            std::vector<float> got;
            for (uint32_t b = 0; b < 20; ++b) {
                const uint32_t made = src.process(&input[size_t(b) * block * 2], block, out.data(), 2048);
                got.insert(got.end(), out.begin(), out.begin() + made * 2);
            }
            ASSERT_EQ(got.size(), expected.size());
            float worst = 0.0f;
            for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - expected[i]));
            EXPECT_LE(worst, 6e-8f) << "within one rounding of a float below 1";
            worstOfAll = std::max(worstOfAll, worst);
        }
    }
    RecordProperty("largest_difference", testing::PrintToString(worstOfAll));
}

// Every kernel reads a little past the last window and weighs it by zero; what
// a longer block left there must not turn a later, shorter block's output into
// NaN. The infinity sits just past the short block's end, and well before the
// history the long block hands on.
TEST(PolyphaseSrc, AShortBlockIgnoresWhatALongerOneLeftPastItsEnd) {
    std::vector<PolyphaseRunFn> kernels{polyphaseRunBaseline};
    if (wideKernelAvailable()) kernels.push_back(polyphaseRunWide);
    if (avx512KernelAvailable()) kernels.push_back(polyphaseRunAvx512);
    for (size_t kernel = 0; kernel < kernels.size(); ++kernel) {
        SCOPED_TRACE(testing::Message() << "kernel " << kernel);
        PolyphaseSrc src(48000);
        src.kernel = kernels[kernel];
        std::vector<float> out(4096);
        std::vector<float> longBlock = stereoSine(1000, 997.0, 48000.0);
        for (uint32_t f = 480; f < 490; ++f) longBlock[2 * f] = longBlock[2 * f + 1] = INFINITY;
        src.process(longBlock.data(), 1000, out.data(), 2048);
        const std::vector<float> shortBlock = stereoSine(480, 997.0, 48000.0, 1000);
        const uint32_t made = src.process(shortBlock.data(), 480, out.data(), 2048);
        ASSERT_EQ(made, 480u);
        for (uint32_t i = 0; i < made * 2; ++i) ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
    }
}

// An output too small for the block leaves input unread; the next block must
// still find every frame its windows read in the history rather than before
// it. A constant keeps its value throughout, whichever frames were dropped.
TEST(PolyphaseSrc, AnOutputTooSmallForTheBlockDropsInputAndReadsOnlyWhatItHolds) {
    struct Case {
        double rate;
        uint32_t frames, capacity;
    };
    const Case cases[] = {{8000, 4096, 1000}, {48000, 4096, 100}, {96000, 960, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        PolyphaseSrc src(c.rate);
        const std::vector<float> in = stereoConstant(c.frames, 0.5f);
        std::vector<float> out(size_t(c.frames) * 2 * 8);
        const std::vector<float> prime = stereoConstant(1000, 0.5f);
        // history and look-ahead filled with the constant
        src.process(prime.data(), 1000, out.data(), uint32_t(out.size() / 2));
        EXPECT_EQ(src.process(in.data(), c.frames, out.data(), c.capacity), c.capacity);
        for (int block = 0; block < 3; ++block) {
            const uint32_t made = src.process(in.data(), 480, out.data(), uint32_t(out.size() / 2));
            ASSERT_GT(made, 0u);
            for (uint32_t i = 0; i < made * 2; ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6f) << "block " << block << " sample " << i;
        }
    }
}

}  // namespace polyphase_src_test
