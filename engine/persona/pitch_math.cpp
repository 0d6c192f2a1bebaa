/*
 * Prepares pitch data for voice conversion: audio becomes a log-mel spectrogram through an
 * in-place FFT, salience rows are decoded to hertz, and pitch tracks are stretched to another
 * frame count or mapped to bins 1 to 255. In the tracks, a frequency of 0 marks an unvoiced frame.
 * Apart from two constants, nothing is kept between calls.
 */
#include "engine/persona/pitch_math.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int kHop = 160;
}  // namespace

// Forward transform, unscaled. Both vectors need the same length, a power of two; the index
// reversal and the doubling groups rely on it.
void fftRadix2(std::vector<float>& re, std::vector<float>& im) {
    const size_t n = re.size();
    // j steps through the bit-reversed counterpart of i: for 8 points, i = 1, 2, 3 gives j = 4, 2,
    // 6. Swapping just when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const float stepRe = float(std::cos(-2.0 * M_PI / double(len)));
        const float stepIm = float(std::sin(-2.0 * M_PI / double(len)));
        for (size_t group = 0; group < n; group += len) {
            float wRe = 1.0f, wIm = 0.0f;
            for (size_t k = 0; k < len / 2; ++k) {
                const size_t a = group + k, b = a + len / 2;
                const float vRe = re[b] * wRe - im[b] * wIm;
                const float vIm = re[b] * wIm + im[b] * wRe;
                const float uRe = re[a], uIm = im[a];
                re[a] = uRe + vRe;
                im[a] = uIm + vIm;
                re[b] = uRe - vRe;
                im[b] = uIm - vIm;
                const float nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
}

void computeMelSpectrogram(const float* x, int n, const std::vector<float>& melBasis, std::vector<float>& result,
                           int& frames) {
    // Frames sit 160 samples apart and are centred on their position, the first on sample 0: 16000
    // samples give 101 frames.
    frames = n > 0 ? n / kHop + 1 : 0;
    result.assign(size_t(kMelBands) * size_t(frames), 0.0f);
    if (frames == 0 || melBasis.size() < size_t(kMelBands) * kMelBins) return;
    float window[kMelFft];
    for (int i = 0; i < kMelFft; ++i) window[i] = float(0.5 * (1.0 - std::cos(2.0 * M_PI * i / kMelFft)));
    std::vector<float> re(kMelFft), im(kMelFft);
    float magnitude[kMelBins];
    // The mirrored signal repeats every 2n - 2 samples. For n = 4 the period is 6, so index -1
    // wraps to 5 and reads x[1], and index 4 reads x[2]. A single sample would make the period 0,
    // hence its own branch below.
    const int64_t period = 2 * int64_t(n) - 2;
    for (int t = 0; t < frames; ++t) {
        for (int i = 0; i < kMelFft; ++i) {
            const int64_t index = int64_t(kHop) * t - kMelFft / 2 + i;
            float sample;
            if (n == 1) {
                sample = x[0];
            } else {
                // Reflect without repeating the edge sample.
                const int64_t k = ((index % period) + period) % period;
                sample = k < n ? x[k] : x[period - k];
            }
            re[size_t(i)] = sample * window[i];
            im[size_t(i)] = 0.0f;
        }
        fftRadix2(re, im);
        for (int b = 0; b < kMelBins; ++b) magnitude[b] = std::sqrt(re[size_t(b)] * re[size_t(b)] + im[size_t(b)] * im[size_t(b)]);
        for (int m = 0; m < kMelBands; ++m) {
            const float* row = &melBasis[size_t(m) * kMelBins];
            double dot = 0.0;
            for (int b = 0; b < kMelBins; ++b) dot += double(magnitude[b]) * row[b];
            // Stored band by band, with time running fastest; the floor of 1e-5 keeps the
            // logarithm finite in silence.
            result[size_t(m) * size_t(frames) + size_t(t)] = std::log(std::max(1e-5f, float(dot)));
        }
    }
}

std::vector<float> decodeRmvpeSalience(const float* salience, int frames, float threshold) {
    std::vector<float> f0(size_t(std::max(frames, 0)), 0.0f);
    for (int t = 0; t < frames; ++t) {
        const float* row = salience + size_t(t) * kSalienceBins;
        const int peak = int(std::max_element(row, row + kSalienceBins) - row);
        double weighted = 0.0, total = 0.0;
        // Averages up to nine bins around the peak, weighted by salience, for a pitch finer than
        // the 20-cent spacing. A lone peak at bin 180 means 5597.4 cents above 10 Hz, about 253.6
        // Hz.
        for (int i = std::max(0, peak - 4); i <= std::min(kSalienceBins - 1, peak + 4); ++i) {
            weighted += double(row[i]) * (20.0 * i + 1997.379408437619);
            total += row[i];
        }
        if (!(row[peak] > threshold) || !(total > 0.0)) continue;
        const double cents = weighted / total;
        if (!(cents > 0.0)) continue;
        const float hz = float(10.0 * std::pow(2.0, double(float(cents)) / 1200.0));
        f0[size_t(t)] = hz == 10.0f ? 0.0f : hz;
    }
    return f0;
}

std::vector<float> stretchPitchTrack(const std::vector<float>& track, int frames) {
    std::vector<float> out(size_t(std::max(frames, 0)), 0.0f);
    const size_t k = track.size();
    if (k == 0 || frames <= 0) return out;
    auto valueAt = [&](size_t j) {
        const float v = track[std::min(j, k - 1)];
        return std::isfinite(v) ? v : 0.0f;
    };
    for (int i = 0; i < frames; ++i) {
        const double pos = double(i) * double(k) / double(frames);
        const size_t j = size_t(pos);
        const float a = valueAt(j), b = valueAt(j + 1);
        // Interpolates only between two voiced neighbours, since blending with 0 would add a false
        // glide at a voicing edge. Stretching 100, 200, 0 to six frames gives 100, 150, 200, 200,
        // 0, 0.
        const bool voicedA = a >= 0.001f, voicedB = b >= 0.001f;
        if (voicedA && voicedB)
            out[size_t(i)] = float(a + (pos - double(j)) * double(b - a));
        else
            out[size_t(i)] = voicedA ? a : voicedB ? b : 0.0f;
    }
    return out;
}

std::vector<int64_t> coarsePitch(const float* f0, int frames) {
    static const double melMin = 1127.0 * std::log(1.0 + 50.0 / 700.0);
    static const double melMax = 1127.0 * std::log(1.0 + 1100.0 / 700.0);
    std::vector<int64_t> bins(size_t(std::max(frames, 0)), 1);
    for (int i = 0; i < frames; ++i) {
        if (!(f0[i] > 0.0f) || !std::isfinite(f0[i])) continue;
        double m = 1127.0 * std::log(1.0 + double(f0[i]) / 700.0);
        // Maps 50 to 1100 Hz evenly in mel onto 1 to 255, and the clamp below catches what lies
        // outside: 440 Hz lands in bin 122. Unvoiced frames keep bin 1.
        if (m > 0.0) m = (m - melMin) * 254.0 / (melMax - melMin) + 1.0;
        bins[size_t(i)] = int64_t(std::lround(std::clamp(m, 1.0, 255.0)));
    }
    return bins;
}
