#include "engine/dsp/primitives/oversampling_fir.h"
// A run's sums are serial chains, each as long as oversampleStep's; side by
// side they vectorise, at whatever level the build optimises.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/avx2_clones.h"

namespace {
constexpr int kInput = 13;
constexpr int kUp = kOversamplingTaps;
}  // namespace

std::array<float, kOversamplingTaps> buildOversamplingFir() {
    std::array<float, kOversamplingTaps> taps{};
    double sum = 0.0;
    for (int n = 0; n < kOversamplingTaps; ++n) {
        const double x = n - 24;
        // Cutoff at an eighth of the oversampled rate: sin(x pi/4)/(x pi), 1/4 at the centre.
        const double sinc = std::fabs(x) < 1e-9 ? 0.25 : std::sin(x * M_PI / 4.0) / (x * M_PI);
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / 48.0);
        const double product = window * sinc;
        taps[size_t(n)] = float(product);
        sum += product;
    }
    const float scale = float(1.0 / sum);
    for (float& t : taps) t *= scale;
    return taps;
}

const std::array<float, kOversamplingTaps> OversamplingFir = buildOversamplingFir();

// No fused multiply-add in either form, so the lanes round as the step does.
VOCARI_AVX2_CLONES void oversampleInterpolate(const OversamplerState& s,
                                                                             const float* x, int count,
                                                                             float* stageInputs) {
    // The twelve samples before x[0], oldest first, then the run.
    float in[kInput - 1 + kOversampleRunFrames];
    for (int k = 0; k < kInput - 1; ++k) in[kInput - 2 - k] = s.inputHistory[(s.inputPos - 1 - k + 2 * kInput) % kInput];
    std::copy(x, x + count, in + kInput - 1);
    const float* fir = OversamplingFir.data();
    for (int p = 0; p < 4; ++p) {
        float a[kOversampleRunFrames] = {};
        for (int tap = p, back = 0; tap < kOversamplingTaps; tap += 4, ++back) {
            const float* from = in + (kInput - 1 - back);
            for (int i = 0; i < count; ++i) a[i] += from[i] * fir[tap];
        }
        for (int i = 0; i < count; ++i) stageInputs[4 * i + p] = a[i] * 4.0f;
    }
}

VOCARI_AVX2_CLONES void oversampleDecimate(OversamplerState& s, const float* x,
                                                                          const float* shaped, int count,
                                                                          float* y) {
    // The 48 stage outputs before the run, oldest first, then the run's.
    float up[kUp - 1 + 4 * kOversampleRunFrames];
    for (int k = 0; k < kUp - 1; ++k) up[kUp - 2 - k] = s.upsampledHistory[(s.upsampledPos - 1 - k + 2 * kUp) % kUp];
    std::copy(shaped, shaped + 4 * count, up + kUp - 1);
    // Output i's window ends at its phase-3 sample, up[kUp + 2 + 4i].
    float sums[kOversampleRunFrames] = {};
    const float* fir = OversamplingFir.data();
    for (int j = 0; j < kUp; ++j) {
        const float* newest = up + (kUp + 2 - j);
        for (int i = 0; i < count; ++i) sums[i] += newest[4 * i] * fir[j];
    }
    std::copy(sums, sums + count, y);
    for (int i = 0; i < count; ++i) {
        s.inputHistory[s.inputPos] = x[i];
        s.inputPos = s.inputPos + 1 == kInput ? 0 : s.inputPos + 1;
    }
    for (int i = 0; i < 4 * count; ++i) {
        s.upsampledHistory[s.upsampledPos] = shaped[i];
        s.upsampledPos = s.upsampledPos + 1 == kUp ? 0 : s.upsampledPos + 1;
    }
}
