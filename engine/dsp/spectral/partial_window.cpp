#include "engine/dsp/spectral/partial_window.h"

#include <algorithm>
#include <cmath>

void PartialWindow::build(const std::vector<float>& window, int phaseReference, int fftSize, int reach, int steps) {
    reach_ = reach;
    steps_ = steps;
    const int points = reach * 2 * steps + 1;
    const int middle = reach * steps;
    table.assign(size_t(points), {});
    // The window is real, so the transform at -d is the conjugate of that at
    // d: only the upper half is summed (the sums are most of prepare's time).
    for (int i = middle; i < points; ++i) {
        // A partial at band p gives band p + d the window's transform at d
        // bands: the sum of w[j] turned by -2 pi d (j - reference) / F.
        const double d = double(i - middle) / double(steps);
        const double step = -2.0 * M_PI * d / double(fftSize);
        const std::complex<double> turn = std::polar(1.0, step);
        std::complex<double> w = std::polar(1.0, -step * double(phaseReference));
        std::complex<double> sum;
        for (float v : window) {
            sum += double(v) * w;
            w *= turn;
        }
        table[size_t(i)] = std::complex<float>(float(sum.real()), float(sum.imag()));
        table[size_t(2 * middle - i)] = std::conj(table[size_t(i)]);
    }
}

void PartialWindow::accumulate(std::complex<float> amplitude, float position, int first, int last,
                               std::complex<float>* dest) const {
    // Bands one apart sit kSteps table points apart at the same fraction, so
    // the interpolation weight is found once for the run.
    first = std::max(first, int(std::floor(position)) - reach_ + 1);
    last = std::min(last, int(std::ceil(position)) + reach_ - 1);
    if (first > last) return;
    const float x = (float(first) - position + float(reach_)) * float(steps_);
    if (!(x >= 0.0f)) return;
    int i = int(x);
    const float f = x - float(i);
    const float ar = amplitude.real(), ai = amplitude.imag();
    last = std::min(last, first + (int(table.size()) - 2 - i) / steps_);
    for (int b = first; b <= last; ++b, i += steps_) {
        const std::complex<float> a = table[size_t(i)], c = table[size_t(i + 1)];
        const float wr = a.real() + (c.real() - a.real()) * f, wi = a.imag() + (c.imag() - a.imag()) * f;
        dest[b] += std::complex<float>(ar * wr - ai * wi, ar * wi + ai * wr);
    }
}
