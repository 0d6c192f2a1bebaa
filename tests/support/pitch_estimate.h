#pragma once
// A small YIN-style fundamental estimator for checking pitch-changing output:
// the cumulative-mean-normalised difference picks the first clear period, so a
// strong second harmonic does not fool it into an octave. Header-only so that
// benchmarks can use it too.
#include <algorithm>
#include <cmath>
#include <vector>

// Fundamental in Hz of x[0..n), or 0 when no period is clear.
inline double estimatePitchHz(const float* x, int n, int sampleRate, double minHz = 60.0, double maxHz = 1000.0) {
    const int maxLag = std::min(int(sampleRate / minHz), n / 2);
    const int minLag = std::max(2, int(sampleRate / maxHz));
    const int window = n - maxLag;
    if (maxLag <= minLag || window < 1) return 0.0;
    std::vector<double> d(static_cast<size_t>(maxLag + 2), 0.0);
    for (int lag = 1; lag <= maxLag + 1 && lag + window <= n; ++lag) {
        double s = 0.0;
        for (int j = 0; j < window; ++j) {
            const double diff = double(x[j]) - double(x[j + lag]);
            s += diff * diff;
        }
        d[static_cast<size_t>(lag)] = s;
    }
    std::vector<double> cmnd(d.size(), 1.0);
    double running = 0.0;
    for (size_t lag = 1; lag < d.size(); ++lag) {
        running += d[lag];
        cmnd[lag] = running > 0.0 ? d[lag] * double(lag) / running : 1.0;
    }
    int best = -1;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        if (cmnd[static_cast<size_t>(lag)] < 0.15) {
            while (lag + 1 <= maxLag && cmnd[static_cast<size_t>(lag + 1)] < cmnd[static_cast<size_t>(lag)]) ++lag;
            best = lag;
            break;
        }
    }
    if (best < 0) return 0.0;
    // Parabolic refinement of the dip in the plain difference: it is
    // symmetric about the period, where the normalised one leans with the
    // running mean and read high notes sharp (0.025% at 1320 Hz).
    const double a = d[static_cast<size_t>(best - 1)], b = d[static_cast<size_t>(best)],
                 c = d[static_cast<size_t>(best + 1)];
    const double denom = a - 2.0 * b + c;
    const double shift = denom > 0.0 ? 0.5 * (a - c) / denom : 0.0;
    return sampleRate / (best + std::clamp(shift, -0.5, 0.5));
}

// Median of the voiced frame estimates over x[start .. start + length).
inline double medianPitchHz(const std::vector<float>& x, size_t start, size_t length, int sampleRate,
                            int frame = 2048, int hop = 1024, double maxHz = 1000.0) {
    std::vector<double> found;
    for (size_t at = start; at + size_t(frame) <= std::min(x.size(), start + length); at += size_t(hop)) {
        const double f = estimatePitchHz(x.data() + at, frame, sampleRate, 60.0, maxHz);
        if (f > 0.0) found.push_back(f);
    }
    if (found.empty()) return 0.0;
    std::nth_element(found.begin(), found.begin() + long(found.size() / 2), found.end());
    return found[found.size() / 2];
}
