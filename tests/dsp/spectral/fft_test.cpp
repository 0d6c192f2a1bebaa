// The complex and half-bin real transforms against a naive DFT in double.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "engine/dsp/spectral/half_bin_real_fft.h"
#include "engine/dsp/spectral/mixed_radix_fft.h"

namespace fft_test {

namespace {

using cd = std::complex<double>;

// Sums every sample for every bin, with no scaling in either direction: sign -1 is the forward
// transform, +1 the inverse times n. binOffset shifts the whole frequency grid, so 0.5 puts bin k
// at (k + 0.5) / n cycles per sample.
std::vector<cd> naiveDft(const std::vector<cd>& x, double sign, double binOffset = 0.0) {
    const size_t n = x.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (size_t t = 0; t < n; ++t) acc += x[t] * std::polar(1.0, sign * 2.0 * M_PI * double(t) * (double(k) + binOffset) / double(n));
        out[k] = acc;
    }
    return out;
}

// Error energy over reference energy, so one tolerance serves every size. A stride of 2 reads
// interleaved pairs when im points one float past re.
double relativeError(const std::vector<cd>& want, const float* re, const float* im, size_t stride = 1) {
    double err = 0, norm = 0;
    for (size_t k = 0; k < want.size(); ++k) {
        err += std::norm(want[k] - cd(re[k * stride], im[k * stride]));
        norm += std::norm(want[k]);
    }
    // The floor keeps an empty or all-zero reference from dividing by zero.
    return std::sqrt(err / std::max(norm, 1e-30));
}

std::vector<float> randomFloats(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

}  // namespace

// Pure powers of two, M = 3 and 5 closed forms, and direct M-point sums (7, 9, 15).
TEST(MixedRadixFft, MatchesNaiveDftBothDirections) {
    for (int size : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 16, 20, 24, 32, 40, 64, 96, 160, 512, 1536}) {
        SCOPED_TRACE(size);
        const std::vector<float> re = randomFloats(size_t(size), unsigned(size));
        // A different seed from the real part, so that swapping the two parts changes the result.
        const std::vector<float> im = randomFloats(size_t(size), unsigned(size) + 1000);
        std::vector<cd> x(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) x[size_t(i)] = cd(re[size_t(i)], im[size_t(i)]);
        MixedRadixFft fft;
        fft.resize(size);
        std::vector<float> outRe(static_cast<size_t>(size)), outIm(static_cast<size_t>(size));
        fft.forward(re.data(), im.data(), outRe.data(), outIm.data());
        EXPECT_LT(relativeError(naiveDft(x, -1.0), outRe.data(), outIm.data()), 1e-4);
        // Takes the same input again rather than the forward result, so an error in one direction
        // can't cancel one in the other. The reference has no 1/n, so the inverse must be unscaled
        // too.
        fft.inverse(re.data(), im.data(), outRe.data(), outIm.data());
        EXPECT_LT(relativeError(naiveDft(x, +1.0), outRe.data(), outIm.data()), 1e-4);
    }
}

TEST(MixedRadixFft, LeavesInputUntouchedAndSizeZeroIsEmpty) {
    MixedRadixFft fft;
    fft.resize(0);
    EXPECT_EQ(fft.stepCount(), 0);
    // Reuses the object that was just sized to zero, so growing from empty is covered as well.
    fft.resize(24);
    const std::vector<float> re = randomFloats(24, 1), im = randomFloats(24, 2);
    std::vector<float> inRe = re, inIm = im, outRe(24), outIm(24);
    fft.forward(inRe.data(), inIm.data(), outRe.data(), outIm.data());
    EXPECT_EQ(inRe, re);
    EXPECT_EQ(inIm, im);
}

TEST(HalfBinRealFft, MatchesHalfBinDftAndRoundTripsWithGainN) {
    for (int n : {4, 8, 12, 20, 24, 40, 256, 1024, 3072}) {
        SCOPED_TRACE(n);
        const std::vector<float> x = randomFloats(size_t(n), unsigned(n));
        std::vector<cd> xc(x.begin(), x.end());
        const std::vector<cd> want = naiveDft(xc, -1.0, 0.5);
        HalfBinRealFft fft;
        fft.resize(n);
        std::vector<float> spectrum(static_cast<size_t>(n)), back(static_cast<size_t>(n));
        fft.forward(x.data(), spectrum.data());
        // Real input makes bin n - 1 - k the conjugate of bin k: for n = 8, bin 7 sits at 7.5/8,
        // which is the same as -0.5/8, the mirror of bin 0. The first n / 2 bins therefore hold
        // everything, and fit in n floats.
        const std::vector<cd> half(want.begin(), want.begin() + n / 2);
        EXPECT_LT(relativeError(half, spectrum.data(), spectrum.data() + 1, 2), 1e-4);
        fft.inverse(spectrum.data(), back.data());
        double err = 0, norm = 0;
        for (int i = 0; i < n; ++i) {
            // The round trip multiplies by n: with n = 8, a sample of 0.25 comes back as 2.0. A
            // caller who wants the original level must divide.
            err += std::pow(back[size_t(i)] - double(n) * x[size_t(i)], 2);
            norm += std::pow(double(n) * x[size_t(i)], 2);
        }
        EXPECT_LT(std::sqrt(err / norm), 1e-5);
    }
}

// The grid has no bin at 0 or one half: a cosine at (k + 1/2)/N lands in bin k alone.
TEST(HalfBinRealFft, CosineOnTheHalfBinGridFillsOneBin) {
    const int n = 256;
    HalfBinRealFft fft;
    fft.resize(n);
    // The first bin, one inside and the last, since n / 2 - 1 is 127.
    for (int k : {0, 5, 127}) {
        std::vector<float> x(n), spectrum(n);
        for (int t = 0; t < n; ++t) x[size_t(t)] = float(std::cos(2.0 * M_PI * (k + 0.5) * t / n));
        fft.forward(x.data(), spectrum.data());
        for (int b = 0; b < n / 2; ++b) {
            const float mag = std::hypot(spectrum[size_t(2 * b)], spectrum[size_t(2 * b + 1)]);
            if (b == k) {
                // A unit cosine splits evenly between bin k and its mirror n - 1 - k, which is not
                // stored, so the stored one holds n / 2 = 128.
                EXPECT_NEAR(mag, n / 2.0f, 1e-2f);
            } else {
                EXPECT_LT(mag, 1e-2f) << "bin " << b;
            }
        }
    }
}

}  // namespace fft_test
