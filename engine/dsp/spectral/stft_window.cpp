/*
 * Builds the tapers for overlapping frames from the Bessel function I0. The symmetric window is
 * shaped first and then rescaled for its hop. The long window copies that finished window's peak
 * and fall, so it has to be built second.
 */
#include "engine/dsp/spectral/stft_window.h"

#include <algorithm>
#include <cmath>

// Sums the power series of I0, each term being the last times x * x / (4 k * k), until a term is
// 0.0001 or less. At x = 0 the result is exactly 1.
double besselI0(double x) {
    double sum = 0.0, term = 1.0;
    int k = 0;
    do {
        k += 1;
        sum += term;
        term *= x * x / (4.0 * double(k) * double(k));
    } while (term > 0.0001);
    return sum;
}

void designKaiserWindow(std::vector<float>& window, int n, int interval) {
    window.assign(size_t(n), 0.0f);
    if (n < 1 || interval < 1) return;
    // Wider overlap allows a narrower main lobe; short overlaps need the
    // bandwidth floor to keep the sidelobes down.
    const double r = double(n) / double(interval);
    // With n = 4 * interval this is about 4.163 and beta about 5.736. The floor of 2 also keeps
    // the root below real: there beta is 0 and the taper flat.
    const double bandwidth = std::max(2.0, 8.0 / ((r + 3.0) * (r + 3.0)) + r + 0.25 * std::max(0.0, 3.0 - r));
    const double beta = M_PI * std::sqrt(bandwidth * bandwidth * 0.25 - 1.0);
    const double odd = (n % 2 == 1) ? 1.0 : 0.0;
    const double norm = 1.0 / besselI0(beta);
    for (int i = 0; i < n; ++i) {
        const double x = (2.0 * i + odd) * (1.0 / n) - 1.0;
        window[size_t(i)] = float(besselI0(beta * std::sqrt(std::max(0.0, 1.0 - x * x))) * norm);
    }
    // Samples a hop apart form one set, scaled by its own sum of squares. I0 is at least 1, so s
    // cannot be 0.
    for (int i = 0; i < std::min(interval, n); ++i) {
        double s = 0.0;
        for (int j = i; j < n; j += interval) s += double(float(window[size_t(j)] * window[size_t(j)]));
        const double scale = 1.0 / std::sqrt(s);
        for (int j = i; j < n; j += interval) window[size_t(j)] = float(window[size_t(j)] * scale);
    }
}

void designLongRiseWindow(std::vector<float>& window, const std::vector<float>& synthesis, int peak, int length) {
    const int fall = int(synthesis.size()) - peak;
    const int rise = length - fall;
    window.assign(size_t(length), 0.0f);
    if (rise < 1 || fall < 1) return;
    // The same shape parameter as the synthesis window's.
    const double beta = 5.735617764;
    // Scaled so the curve would reach synthesis[peak] at x = 0, where the copied fall begins,
    // leaving no step at the joint.
    const double norm = double(synthesis[size_t(peak)]) / besselI0(beta);
    for (int i = 0; i < rise; ++i) {
        const double x = double(i - rise) / double(rise);
        window[size_t(i)] = float(besselI0(beta * std::sqrt(std::max(0.0, 1.0 - x * x))) * norm);
    }
    for (int i = 0; i < fall; ++i) window[size_t(rise + i)] = synthesis[size_t(peak + i)];
}
