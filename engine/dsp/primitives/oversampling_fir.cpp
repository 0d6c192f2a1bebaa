#include "engine/dsp/primitives/oversampling_fir.h"

#include <cmath>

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
