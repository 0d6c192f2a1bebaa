#include "engine/dsp/primitives/polyphase_src.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;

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

// Interleaved frames split into planar sides and widened to double, two
// stereo frames a step where the processor has two-double vectors.
void widenFrames(const float* interleaved, size_t frames, uint32_t channels, double* left, double* right) {
    size_t j = 0;
#if defined(__SSE2__)
    if (channels == 2) {
        for (; j + 2 <= frames; j += 2) {
            const __m128 pair = _mm_loadu_ps(interleaved + 2 * j);
            const __m128d first = _mm_cvtps_pd(pair), second = _mm_cvtps_pd(_mm_movehl_ps(pair, pair));
            _mm_storeu_pd(left + j, _mm_unpacklo_pd(first, second));
            _mm_storeu_pd(right + j, _mm_unpackhi_pd(first, second));
        }
    }
#endif
    const uint32_t second = channels > 1 ? 1 : 0;
    for (; j < frames; ++j) {
        left[j] = interleaved[j * channels];
        right[j] = interleaved[j * channels + second];
    }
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
    workLeft.assign(size_t(taps) - 1 + kSliceFrames + overRead(), 0.0);
    workRight.assign(workLeft.size(), 0.0);
    kernel = fastestPolyphaseRun();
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
    widenRows();
}

void PolyphaseSrc::widenRows() {
    constexpr size_t kLine = 64 / sizeof(double);
    rowStride = uint32_t((taps + kLine - 1) / kLine * kLine);
    widenedStore.assign(size_t(phases + 1) * rowStride + kLine, 0.0);
    const uintptr_t address = reinterpret_cast<uintptr_t>(widenedStore.data());
    double* rows = widenedStore.data() + ((64 - address % 64) % 64) / sizeof(double);
    for (uint32_t p = 0; p <= phases; ++p)
        for (uint32_t k = 0; k < taps; ++k) rows[size_t(p) * rowStride + k] = coefficients[size_t(p) * taps + k];
    widenedRows = rows;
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
    // Frame j of the slice (j >= -(taps - 1)) sits at work[held + j].
    widenFrames(history.data(), held, channels, workLeft.data(), workRight.data());
    widenFrames(input, n, channels, workLeft.data() + held, workRight.data() + held);
    // What a longer slice left past this one's end would otherwise meet the
    // rows' zero padding, and a stale infinity times zero is not zero.
    std::fill_n(workLeft.begin() + held + n, overRead(), 0.0);
    std::fill_n(workRight.begin() + held + n, overRead(), 0.0);
    PolyphaseRun run;
    run.rows = widenedRows;
    run.stride = rowStride;
    run.phases = phases;
    run.taps = taps;
    run.halfTaps = halfTaps;
    run.left = workLeft.data();
    run.right = workRight.data();
    run.frames = n;
    run.position = position;
    run.step = step;
    run.output = output;
    run.channels = channels;
    run.capacity = capacity;
    const uint32_t produced = kernel(run);
    position = run.position;
    keepHistory(input, n);
    position -= n;
    // An output that filled before the block was read leaves the rest unread:
    // skip whole frames so that the next windows reach back no further than
    // the history holds, rather than before the work buffers.
    const double earliest = -double(halfTaps);
    if (position < earliest) position += std::ceil(earliest - position);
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
