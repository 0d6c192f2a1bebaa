// Parting a frame's partials: with harmonics a few bands apart, every band
// between two of them holds both, so its level and phase advance beat at their
// spacing and the moved voice carries that beat as a rough sideband. Each
// peak's own amplitude is found with its neighbours' leakage taken out; its
// input bands lose the neighbours' leakage before they move, and after the
// locking its output bands are laid down from the window's spectrum alone.
// What the partials leave unexplained (noise, breath) moves as before.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif
#include <algorithm>
#include <cmath>

#include "engine/dsp/spectral/round_half_away.h"
#include "engine/dsp/spectral/spectral_stretcher.h"

namespace {

using Complex = SpectralStretcher::Complex;

inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline float norm2(Complex a) { return a.real() * a.real() + a.imag() * a.imag(); }
inline Complex conjMul(Complex a, Complex b) {  // conj(a) x b
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
inline Complex divide(Complex a, Complex b) {
    const float n = norm2(b);
    if (!(n > 1e-30f)) return {};
    return {(a.real() * b.real() + a.imag() * b.imag()) / n, (a.imag() * b.real() - a.real() * b.imag()) / n};
}

// Passes of the neighbour subtraction after the first estimate: leakage
// between peaks a few bands apart is small enough that one pass settles the
// voice's harmonics (two or three scored the same).
constexpr int kEstimatePasses = 1;

// How far (in bands) a partial's negative-frequency image is followed: the
// window's sidelobes stay near -55 dB for tens of bands, and a partial a few
// bands up (80 Hz at the shortest frames) meets its own image at -48 dB.
constexpr int kImageReach = 24;
constexpr int kImageSteps = 16;
constexpr int kMaxImagePeaks = kImageReach / 2 + 1;
// As for the peaks: a maximum 30 dB below the strongest band within six is
// a sidelobe, and a phase-measured position far from the parabola's is two
// partials beating.
constexpr int kSidelobeReach = 6;
constexpr float kSidelobeRatio = 1e-3f;
constexpr float kPhaseTrust = 0.75f;

}  // namespace

void SpectralStretcher::setPartialResynthesis(bool on) {
    partialResynthesis = on;
    if (on && !partialWindow.built() && stft.fftSize() > 0)
        partialWindow.build(stft.analysisWindow(), stft.phaseReference(), stft.fftSize());
}

void SpectralStretcher::setImageRemoval(bool on) {
    imageRemoval = on;
    if (on && !imageWindow.built() && stft.fftSize() > 0)
        imageWindow.build(stft.analysisWindow(), stft.phaseReference(), stft.fftSize(), kImageReach, kImageSteps);
}

void SpectralStretcher::removeImages(int c) {
    // A real partial a at band p is also conj(a) at band -(p + 1), whose
    // sidelobes reach the lowest bands: conj(a) x W(b + p + 1) in band b. As
    // the partial turns, its image turns the other way, so the bands of a low
    // partial carry a beat at twice its frequency; the measured peak and the
    // moved bands carried it into the output as sidebands (0.07% pitch
    // jitter from frame to frame at 80 Hz).
    SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    const int reach = std::min(imageWindow.reach(), bands_ - 1);
    float position[kMaxImagePeaks];
    int band[kMaxImagePeaks];
    Complex amp[kMaxImagePeaks];
    int n = 0;
    for (int b = 1; b < reach && n < kMaxImagePeaks; ++b) {
        const float e0 = norm2(row[b - 1].input), e1 = norm2(row[b].input), e2 = norm2(row[b + 1].input);
        if (!(e1 > e0 && e1 >= e2 && e1 > 1e-15f)) continue;
        float local = 0.0f;
        for (int j = std::max(0, b - kSidelobeReach); j <= std::min(bands_ - 1, b + kSidelobeReach); ++j)
            local = std::max(local, norm2(row[j].input));
        if (e1 < local * kSidelobeRatio) continue;
        const float l0 = std::log(e0 + 1e-15f), l1 = std::log(e1 + 1e-15f), l2 = std::log(e2 + 1e-15f);
        const float curve = (l0 - 2.0f * l1) + l2;
        float offset = curve < 0.0f ? ((l0 - l2) * 0.5f) / curve : 0.0f;
        offset = std::clamp(offset, -0.5f, 0.5f);
        const float measured = phaseOffsetBins(b);
        if (std::fabs(measured - offset) < kPhaseTrust) offset = measured;
        position[n] = float(b) + offset;
        band[n] = b;
        amp[n] = divide(row[b].input, imageWindow.at(-offset));
        n += 1;
    }
    if (n == 0) return;
    // The images of the others and its own sit in each peak's band too.
    Complex refined[kMaxImagePeaks];
    for (int k = 0; k < n; ++k) {
        Complex x = row[band[k]].input;
        for (int j = 0; j < n; ++j) x -= conjMul(amp[j], imageWindow.at(float(band[k]) + position[j] + 1.0f));
        refined[k] = divide(x, imageWindow.at(float(band[k]) - position[k]));
    }
    for (int k = 0; k < n; ++k) {
        const int last = std::min(reach - 1, int(std::ceil(float(reach) - position[k] - 1.0f)));
        for (int b = 0; b <= last; ++b)
            row[b].input -= conjMul(refined[k], imageWindow.at(float(b) + position[k] + 1.0f));
    }
}

void SpectralStretcher::countPartials() {
    const int total = int(peaks.size());
    int n = total;
    if (partialLimit > 0.0f) {
        const float limit = partialLimit * float(stft.fftSize()) - 0.5f;
        n = int(std::lower_bound(peaks.begin(), peaks.end(), limit,
                                 [](const SpectralPeak& p, float v) { return p.inputBin < v; }) -
                peaks.begin());
    }
    partialCount = n;
    partialBandEnd = bands_;
    if (n < total) {
        const float split = n > 0 ? (peaks[size_t(n - 1)].inputBin + peaks[size_t(n)].inputBin) * 0.5f : -1.0f;
        partialBandEnd = int(std::floor(split)) + 1;
    }
}

void SpectralStretcher::estimatePartials(int c) {
    const int n = partialCount;
    const SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    Complex* amp = partialAmplitudes.data() + size_t(c) * size_t(bands_ / 2 + 1);
    const float reach = float(PartialWindow::kReach);
    auto nearest = [&](float pos) { return std::clamp(int(roundHalfAway(pos)), 0, bands_ - 1); };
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
    countPartials();
    estimatePartials(c);
    const int n = partialCount, peakCount = int(peaks.size());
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
        const int to = k + 1 < peakCount ? int(std::floor((p + peaks[size_t(k + 1)].inputBin) * 0.5f)) : bands_ - 1;
        partialWindow.accumulate(amp[k], p, std::max(from, 0), std::min(to, bands_ - 1), own);
    }
    // Each input band keeps its own partial and loses the others' leakage, so
    // its phase advance and level are that partial's alone; the share the
    // partials leave unexplained (noise, breath) is kept for the output.
    // Above the parted ones, one band past their own gives the boundary's share.
    const int end = std::min(partialBandEnd + 1, bands_);
    for (int b = 0; b < end; ++b) {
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
    const int n = partialCount;
    SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    Complex* amp = partialAmplitudes.data() + size_t(c) * size_t(bands_ / 2 + 1);
    const float* residual = residualShare.data() + size_t(c) * size_t(bands_);
    // Each partial keeps the phase the locking gave its peak's band and the
    // level the formant correction gave its input band.
    for (int k = 0; k < n; ++k) {
        const float q = peaks[size_t(k)].outputBin;
        const int inBand = std::clamp(int(roundHalfAway(peaks[size_t(k)].inputBin)), 0, bands_ - 1);
        const long outBand = roundHalfAway(q);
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
        if (i >= 0 && i + 1 < bands_ && i < partialBandEnd) {
            const float f = m - lo;
            share = residual[i] + (residual[i + 1] - residual[i]) * f;
        }
        row[b].output *= std::sqrt(std::max(share, 0.0f));
    }
    Complex* laid = partialScratch.data();
    std::fill(laid, laid + bands_, Complex());
    for (int k = 0; k < n; ++k) partialWindow.accumulate(amp[k], peaks[size_t(k)].outputBin, 0, bands_ - 1, laid);
    // A moved low partial's own image, so the frame is the windowed partial
    // and not that less its image's sidelobes.
    if (imageRemoval) {
        for (int k = 0; k < n; ++k) {
            const float image = -(peaks[size_t(k)].outputBin + 1.0f);
            if (image <= -float(imageWindow.reach())) break;
            imageWindow.accumulate(std::conj(amp[k]), image, 0, bands_ - 1, laid);
        }
    }
    for (int b = 0; b < bands_; ++b) row[b].output += laid[b];
}
