/*
 * Turns ring samples into a pitch estimate and steadies successive estimates. A caller copies a
 * frame with assemblePitchFrame(), which also measures its level, gets a period from
 * estimatePitchYin(), converts it to Hz and passes that through smoothPitchMedian5(). The only
 * state carried between calls is the history passed in.
 */
#include "engine/dsp/pitch/pitch_detector.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/pitch/yin_difference_kernel.h"

float estimatePitchYin(const float* x, int window, int minLag, int maxLag, float threshold, float* d,
                       float& confidence) {
    d[0] = 1.0f;
    double running = 0.0;
    fastestYinDifference()(x + maxLag, window, maxLag, d + 1);
    for (int tau = 1; tau <= maxLag; ++tau) {
        const float sum = d[tau];
        running += double(sum);
        // Divides each difference by the mean of those up to tau. Silence gives 1, hence
        // confidence 0.
        d[tau] = running > 1e-12 ? float(double(tau) * double(sum) / running) : 1.0f;
    }

    int tau = -1;
    // Takes the first dip, not the deepest: a period of 100 also dips at 200, an octave too low.
    for (int t = minLag; t <= maxLag; ++t) {
        if (d[t] < threshold) {
            tau = t;
            // Follow the dip to its bottom so the refinement sits on the minimum.
            while (tau + 1 <= maxLag && d[tau] > d[tau + 1]) ++tau;
            break;
        }
    }
    if (tau < 0) {
        if (minLag > maxLag) {
            tau = minLag;
        } else {
            float best = 1e9f;
            for (int t = minLag; t <= maxLag; ++t) {
                if (d[t] < best) {
                    best = d[t];
                    tau = t;
                }
            }
        }
    }
    confidence = (tau >= 0 && tau <= maxLag) ? 1.0f - d[tau] : 0.0f;
    if (tau > minLag && tau < maxLag) {
        // Fits a parabola: 0.3, 0.1, 0.2 around lag 100 give about 100.17.
        const float a = d[tau - 1], b = d[tau], c = d[tau + 1];
        const float den = a - 2.0f * b + c;
        if (std::fabs(den) > 1e-9f) return float(tau) + (a - c) * 0.5f / den;
    }
    return float(tau);
}

float smoothPitchMedian5(float f, PitchHistory& history, float previous) {
    auto& h = history.raw;
    if (previous <= 0.0f) {
        h.fill(f);
    } else {
        for (int i = 4; i > 0; --i) h[size_t(i)] = h[size_t(i - 1)];
        h[0] = f;
    }
    std::array<float, 5> sorted = h;
    std::sort(sorted.begin(), sorted.end());
    const float median = sorted[2];
    // After steady 220 Hz, a lone 440 returns 220; the raw value stays in the history, so a real
    // jump wins on its third estimate.
    return std::fabs(12.0f * std::log2(f / median)) > 1.0f ? median : f;
}

float assemblePitchFrame(const float* ring, int ringLength, int writePos, int offset, float* frame) {
    int at = writePos - pitch_detector::kFrameLength - offset;
    while (at < 0) at += ringLength;
    double energy = 0.0;
    for (int i = 0; i < pitch_detector::kFrameLength; ++i) {
        const float v = ring[at];
        frame[i] = v;
        energy += double(v) * double(v);
        if (++at == ringLength) at = 0;
    }
    return float(std::sqrt(energy / pitch_detector::kFrameLength));
}
