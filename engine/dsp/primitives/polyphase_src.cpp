#include "engine/dsp/primitives/polyphase_src.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;

typedef double StereoSum __attribute__((vector_size(16)));

inline StereoSum stereoAt(const float* frames, uint32_t k) {
    return StereoSum{double(frames[2 * k]), double(frames[2 * k + 1])};
}

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double z) {
    double sum = 1.0, term = 1.0;
    const double quarterSquare = z * z / 4.0;
    for (int k = 1; k <= 63; ++k) {
        term *= quarterSquare / (double(k) * double(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

}  // namespace

PolyphaseSrc::PolyphaseSrc(double sourceRate) {
    rateRatio = kMixRate / sourceRate;
    baseStep = sourceRate / kMixRate;
    step = baseStep;
    // 3.5 % below Nyquist of the slower side keeps the transition band out of the pass band.
    cutoff = 0.965 * (rateRatio >= 1.0 ? 0.5 : 0.5 * rateRatio);
    halfTaps = uint32_t(std::ceil(64.0 / (2.0 * cutoff)));
    taps = 2 * halfTaps;
    design(cutoff, 12.5);
    history.assign(size_t(taps - 1) * channels, 0.0f);
    historyScratch.assign(history.size(), 0.0f);
    work.assign((size_t(taps) - 1 + kSliceFrames) * channels, 0.0f);
    row.assign(taps, 0.0f);
    reset();
}

void PolyphaseSrc::design(double fc, double beta) {
    coefficients.assign(size_t(phases + 1) * taps, 0.0f);
    const double i0Beta = besselI0(beta);
    std::vector<double> row(taps);
    for (uint32_t p = 0; p <= phases; ++p) {
        const double f = double(p) / phases;
        double sum = 0.0;
        for (uint32_t k = 0; k < taps; ++k) {
            const double t = (double(halfTaps) - 1.0 - k) + f;
            const double x = t / halfTaps;
            const double window = (x > -1.0 && x < 1.0) ? besselI0(beta * std::sqrt(1.0 - x * x)) / i0Beta : 0.0;
            const double arg = 2.0 * fc * t;
            const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(kPi * arg) / (kPi * arg);
            row[k] = 2.0 * fc * sinc * window;
            sum += row[k];
        }
        const double scale = std::fabs(sum) > 1e-12 ? 1.0 / sum : 1.0;
        float* out = &coefficients[size_t(p) * taps];
        for (uint32_t k = 0; k < taps; ++k) out[k] = float(row[k] * scale);
    }
}

void PolyphaseSrc::reset() {
    std::fill(history.begin(), history.end(), 0.0f);
    position = 0.0;
}

void PolyphaseSrc::setRatio(double ratio) { step = std::min(std::max(ratio, 0.995), 1.005) * baseStep; }

uint32_t PolyphaseSrc::process(const float* input, uint32_t n, float* output, uint32_t capacity) {
    if (passthrough) {
        const uint32_t frames = std::min(capacity, n);
        std::memcpy(output, input, sizeof(float) * frames * channels);
        return frames;
    }
    uint32_t produced = 0;
    for (uint32_t done = 0; done < n;) {
        const uint32_t slice = std::min(n - done, kSliceFrames);
        produced += processSlice(input + size_t(done) * channels, slice, output + size_t(produced) * channels,
                                 capacity - produced);
        done += slice;
    }
    return produced;
}

uint32_t PolyphaseSrc::processSlice(const float* input, uint32_t n, float* output, uint32_t capacity) {
    const size_t held = size_t(taps) - 1;
    // Frame j of the slice (j >= -(taps - 1)) sits at work[(held + j) * channels].
    std::memcpy(work.data(), history.data(), sizeof(float) * held * channels);
    std::memcpy(work.data() + held * channels, input, sizeof(float) * size_t(n) * channels);
    uint32_t produced = 0;
    while (produced < capacity) {
        const double floorPosition = std::floor(position);
        const int64_t i = int64_t(floorPosition);
        if (i + int64_t(halfTaps) > int64_t(n) - 1) break;
        const double u = (position - floorPosition) * phases;
        const uint32_t p = std::min(uint32_t(u), phases - 1);
        const float g = float(u - p);
        const float* c0 = &coefficients[size_t(p) * taps];
        const float* c1 = c0 + taps;
        for (uint32_t k = 0; k < taps; ++k) row[k] = c0[k] + (c1[k] - c0[k]) * g;
        const float* frames = work.data() + size_t(int64_t(held) + i - int64_t(halfTaps) + 1) * channels;
        if (channels == 2) {
            // Both sides travel as one pair of doubles; four sums keep the adds from waiting on each other.
            StereoSum a0{0, 0}, a1{0, 0}, a2{0, 0}, a3{0, 0};
            uint32_t k = 0;
            for (; k + 4 <= taps; k += 4) {
                a0 += stereoAt(frames, k) * double(row[k]);
                a1 += stereoAt(frames, k + 1) * double(row[k + 1]);
                a2 += stereoAt(frames, k + 2) * double(row[k + 2]);
                a3 += stereoAt(frames, k + 3) * double(row[k + 3]);
            }
            for (; k < taps; ++k) a0 += stereoAt(frames, k) * double(row[k]);
            const StereoSum sum = (a0 + a1) + (a2 + a3);
            output[size_t(produced) * 2] = float(sum[0]);
            output[size_t(produced) * 2 + 1] = float(sum[1]);
        } else {
            for (uint32_t ch = 0; ch < channels; ++ch) {
                double acc = 0.0;
                for (uint32_t k = 0; k < taps; ++k) acc += double(row[k]) * frames[size_t(k) * channels + ch];
                output[size_t(produced) * channels + ch] = float(acc);
            }
        }
        position += step;
        ++produced;
    }
    keepHistory(input, n);
    position -= n;
    return produced;
}

void PolyphaseSrc::keepHistory(const float* input, uint32_t n) {
    const size_t held = size_t(taps) - 1;
    if (n >= held) {
        std::memcpy(history.data(), input + (size_t(n) - held) * channels, sizeof(float) * held * channels);
        return;
    }
    // Old history minus its first n frames, then the whole block.
    const size_t keptOld = held - n;
    std::memcpy(historyScratch.data(), history.data() + size_t(n) * channels, sizeof(float) * keptOld * channels);
    std::memcpy(historyScratch.data() + keptOld * channels, input, sizeof(float) * size_t(n) * channels);
    history.swap(historyScratch);
}
