// Parting a frame's partials: with harmonics a few bands apart, every band
// between two of them holds both, so its level and phase advance beat at their
// spacing and the moved voice carries that beat as a rough sideband. Each
// peak's own amplitude is found with its neighbours' leakage taken out; its
// input bands lose the neighbours' leakage before they move, and after the
// locking its output bands are laid down from the window's spectrum alone.
// What the partials leave unexplained (noise, breath) moves as before.
#pragma GCC optimize("O3")
#include <algorithm>
#include <cmath>

#include "engine/dsp/spectral/spectral_stretcher.h"

namespace {

using Complex = SpectralStretcher::Complex;

inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline float norm2(Complex a) { return a.real() * a.real() + a.imag() * a.imag(); }
inline Complex divide(Complex a, Complex b) {
    const float n = norm2(b);
    if (!(n > 1e-30f)) return {};
    return {(a.real() * b.real() + a.imag() * b.imag()) / n, (a.imag() * b.real() - a.real() * b.imag()) / n};
}

// Passes of the neighbour subtraction after the first estimate: leakage
// between peaks a few bands apart is small enough that one pass settles the
// voice's harmonics (two or three scored the same).
constexpr int kEstimatePasses = 1;

}  // namespace

void SpectralStretcher::setPartialResynthesis(bool on) {
    partialResynthesis = on;
    if (on && !partialWindow.built() && stft.fftSize() > 0)
        partialWindow.build(stft.analysisWindow(), stft.phaseReference(), stft.fftSize());
}

void SpectralStretcher::estimatePartials(int c) {
    const int n = int(peaks.size());
    const SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    Complex* amp = partialAmplitudes.data() + size_t(c) * size_t(bands_ / 2 + 1);
    const float reach = float(PartialWindow::kReach);
    auto nearest = [&](float pos) { return std::clamp(int(std::lround(pos)), 0, bands_ - 1); };
    for (int k = 0; k < n; ++k) {
        const int b = nearest(peaks[size_t(k)].inputBin);
        amp[k] = divide(row[b].input, partialWindow.at(float(b) - peaks[size_t(k)].inputBin));
    }
    for (int pass = 0; pass < kEstimatePasses; ++pass) {
        for (int k = 0; k < n; ++k) {
            const float p = peaks[size_t(k)].inputBin;
            const int b = nearest(p);
            Complex x = row[b].input;
            for (int j = k - 1; j >= 0 && p - peaks[size_t(j)].inputBin < reach; --j)
                x -= mul(amp[j], partialWindow.at(float(b) - peaks[size_t(j)].inputBin));
            for (int j = k + 1; j < n && peaks[size_t(j)].inputBin - p < reach; ++j)
                x -= mul(amp[j], partialWindow.at(float(b) - peaks[size_t(j)].inputBin));
            amp[k] = divide(x, partialWindow.at(float(b) - p));
        }
    }
}

void SpectralStretcher::cleanPartials(int c) {
    estimatePartials(c);
    const int n = int(peaks.size());
    SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    const Complex* amp = partialAmplitudes.data() + size_t(c) * size_t(bands_ / 2 + 1);
    float* share = residualShare.data() + size_t(c) * size_t(bands_);
    // All partials together, and each partial over the input bands nearer to
    // it than to any other peak (its own).
    Complex* all = partialScratch.data();
    Complex* own = partialScratch.data() + bands_;
    std::fill(partialScratch.begin(), partialScratch.end(), Complex());
    for (int k = 0; k < n; ++k) {
        const float p = peaks[size_t(k)].inputBin;
        partialWindow.accumulate(amp[k], p, 0, bands_ - 1, all);
        const int from = k > 0 ? int(std::floor((peaks[size_t(k - 1)].inputBin + p) * 0.5f)) + 1 : 0;
        const int to = k + 1 < n ? int(std::floor((p + peaks[size_t(k + 1)].inputBin) * 0.5f)) : bands_ - 1;
        partialWindow.accumulate(amp[k], p, std::max(from, 0), std::min(to, bands_ - 1), own);
    }
    // Each input band keeps its own partial and loses the others' leakage, so
    // its phase advance and level are that partial's alone; the share the
    // partials leave unexplained (noise, breath) is kept for the output.
    for (int b = 0; b < bands_; ++b) {
        const Complex in = row[b].input;
        const float total = norm2(in);
        const float left = norm2(in - all[b]);
        share[b] = total > 1e-30f ? std::min(1.0f, left / total) : 1.0f;
        const Complex v = in - (all[b] - own[b]);
        row[b].input = v;
        row[b].inputEnergy = norm2(v);
    }
}

void SpectralStretcher::resynthesisePartials(int c) {
    const int n = int(peaks.size());
    SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    Complex* amp = partialAmplitudes.data() + size_t(c) * size_t(bands_ / 2 + 1);
    const float* residual = residualShare.data() + size_t(c) * size_t(bands_);
    // Each partial keeps the phase the locking gave its peak's band and the
    // level the formant correction gave its input band.
    for (int k = 0; k < n; ++k) {
        const float q = peaks[size_t(k)].outputBin;
        const int inBand = std::clamp(int(std::lround(peaks[size_t(k)].inputBin)), 0, bands_ - 1);
        const long outBand = std::lround(q);
        if (outBand < 0 || outBand >= bands_) {
            amp[k] = Complex();
            continue;
        }
        const Complex held = row[outBand].output;
        const Complex w = partialWindow.at(float(outBand) - q);
        const float heldNorm = std::sqrt(norm2(held)), wNorm = std::sqrt(norm2(w));
        const float raw = norm2(row[inBand].input);
        if (!(heldNorm > 1e-20f) || !(wNorm > 1e-20f) || !(raw > 1e-30f)) {
            amp[k] = Complex();
            continue;
        }
        const float gain = std::sqrt(row[inBand].inputEnergy / raw);
        const float level = gain * std::sqrt(norm2(amp[k]));
        const Complex phase = mul(held, Complex(w.real(), -w.imag()));
        amp[k] = phase * (level / (heldNorm * wNorm));
    }
    for (int b = 0; b < bands_; ++b) {
        const float m = outputMap[size_t(b)].inputBin;
        const float lo = std::floor(m);
        const long i = long(lo);
        float share = 1.0f;
        if (i >= 0 && i + 1 < bands_) {
            const float f = m - lo;
            share = residual[i] + (residual[i + 1] - residual[i]) * f;
        }
        row[b].output *= std::sqrt(std::max(share, 0.0f));
    }
    Complex* laid = partialScratch.data();
    std::fill(laid, laid + bands_, Complex());
    for (int k = 0; k < n; ++k) partialWindow.accumulate(amp[k], peaks[size_t(k)].outputBin, 0, bands_ - 1, laid);
    for (int b = 0; b < bands_; ++b) row[b].output += laid[b];
}
