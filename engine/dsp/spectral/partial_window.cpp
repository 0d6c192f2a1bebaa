// Laying partials down is the largest single cost of the shortest-frame
// shifter: vectorise it whatever the build type. Set before any header, so
// the library's small templates are built alike and inline into it.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif
#include "engine/dsp/spectral/partial_window.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/avx2_clones.h"

void PartialWindow::build(const std::vector<float>& window, int phaseReference, int fftSize, int reach, int steps) {
    reach_ = reach;
    steps_ = steps;
    stepShift_ = -1;
    for (int bits = 0; bits < 30; ++bits)
        if ((1 << bits) == steps) stepShift_ = bits;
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
    buildColumns();
}

void PartialWindow::buildColumns() {
    const int columns = 2 * reach_;
    columnsRe.assign(size_t(steps_ + 1) * size_t(columns), 0.0f);
    columnsIm.assign(columnsRe.size(), 0.0f);
    for (int s = 0; s <= steps_; ++s) {
        for (int j = 0; j < columns; ++j) {
            const std::complex<float> v = table[size_t(j * steps_ + s)];
            columnsRe[size_t(s * columns + j)] = v.real();
            columnsIm[size_t(s * columns + j)] = v.imag();
        }
    }
}

namespace {

// dest[k] += amplitude x the interpolation of lo[k] and hi[k] at f: the
// arithmetic of at(), band by band, so the sums match it bit for bit.
VOCARI_AVX2_CLONES void layDown(float ar, float ai, float f, const float* __restrict loRe,
                                const float* __restrict loIm, const float* __restrict hiRe,
                                const float* __restrict hiIm, int count, std::complex<float>* __restrict dest) {
    float* d = reinterpret_cast<float*>(dest);
    for (int k = 0; k < count; ++k) {
        const float wr = loRe[k] + (hiRe[k] - loRe[k]) * f, wi = loIm[k] + (hiIm[k] - loIm[k]) * f;
        d[2 * k] += ar * wr - ai * wi;
        d[2 * k + 1] += ar * wi + ai * wr;
    }
}

}  // namespace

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
    last = std::min(last, first + wholeBands(int(table.size()) - 2 - i));
    if (first > last) return;
    // Point i + k x steps is row i % steps, column i / steps + k.
    const int columns = 2 * reach_;
    const int column = wholeBands(i);
    const size_t lo = size_t(i - column * steps_) * size_t(columns) + size_t(column);
    const size_t hi = lo + size_t(columns);
    layDown(amplitude.real(), amplitude.imag(), f, columnsRe.data() + lo, columnsIm.data() + lo, columnsRe.data() + hi,
            columnsIm.data() + hi, last - first + 1, dest + first);
}
