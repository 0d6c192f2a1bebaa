// The spectral steps of one stretcher block, between analysis and synthesis:
// rotate, map, base, formants, predict, lock, keep (in that order; groups that
// a block does not need take no step numbers).
// These loops are most of a pitch node's time: optimise them whatever the
// build type's level.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif
#include <algorithm>
#include <cmath>
#include <cstddef>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/spectral/formant_gain_kernel.h"
#include "engine/dsp/spectral/phase_prediction_kernel.h"
#include "engine/dsp/spectral/round_half_away.h"
#include "engine/dsp/spectral/spectral_stretcher.h"

namespace {

using Complex = SpectralStretcher::Complex;

// The records are read by the wide kernels as plain floats.
static_assert(sizeof(SpectralStretcher::SpectralBand) == 7 * sizeof(float));
static_assert(sizeof(SpectralStretcher::BandPrediction) == 3 * sizeof(float));
static_assert(sizeof(SpectralStretcher::OutputMapPoint) == 2 * sizeof(float));

// Plain complex products: the library's operator* takes a slow path on
// infinities that the audio thread has no use for.
inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline Complex mulConj(Complex a, Complex b) {  // a x conj(b)
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}
// The correctly rounded square root, as std::sqrt gives it, without the
// errno it may set: that is a branch and a library call the compiler must
// allow for, after which it reloads the band rows in the serial phase lock.
inline float root(float x) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
#else
    return std::sqrt(x);
#endif
}
inline Complex scale(Complex a, float s) { return {a.real() * s, a.imag() * s}; }
inline float norm2(Complex a) { return a.real() * a.real() + a.imag() * a.imag(); }
inline Complex lerp(Complex a, Complex b, float f) {
    return {a.real() + (b.real() - a.real()) * f, a.imag() + (b.imag() - a.imag()) * f};
}

constexpr float kTwoPi = 6.2831855f;
// A peak more than 30 dB below the strongest band within six bands is taken
// for a sidelobe of the analysis window, not a partial (see findPeaks).
constexpr int kSidelobeReach = 6;
constexpr float kSidelobeRatio = 1e-3f;
// How far (in bands) the phase-measured peak may sit from the parabola's.
constexpr float kPhaseTrust = 0.75f;
constexpr float kUnmeasured = 1e9f;
// Peaks closer than this (in bands) overlap in the analysis window's main
// lobe: their bands hold both partials beating, and the phase a band takes
// from its neighbours there carries the input's pulse timing, so the output
// keeps pulsing at the input's period. Such bands keep their own prediction.
constexpr float kCrowdedBins = 5.0f;
// How far from its peak's band (in bands) a band locks to the peak when peak
// locking is on; the main lobe's core, before the neighbour's leakage.
constexpr int kPeakLockReach = 2;
// The share of the smoothed envelope a peak's own energy must reach for the
// formant correction to move it onto the moved envelope.
constexpr float kEnvelopeShare = 0.5f;

}  // namespace

void SpectralStretcher::processSpectrum(int k) {
    const int ch = channels_;
    if (block.newSpectrum) {
        if (k < ch) return rotate(k);
        k -= ch;
    }
    if (block.mappedFrequencies) {
        if (k < 4) {
            // Steps 1 and 2 only keep their places in the pacing.
            if (k == 0) {
                if (imageRemoval && block.newSpectrum)
                    for (int c = 0; c < ch; ++c) removeImages(c);
                measureEnergy(true);
            }
            if (k == 3) findPeaks();
            return;
        }
        k -= 4;
    }
    if (k == 0) {
        if (block.mappedFrequencies) {
            updateOutputMap();
            markHarmonicRegions();
            if (partialsActive())
                for (int c = 0; c < ch; ++c) cleanPartials(c);
        } else {
            measureEnergy(false);
            for (int b = 0; b < bands_; ++b) outputMap[size_t(b)] = {float(b), 1.0f};
        }
        return;
    }
    k -= 1;
    if (block.processFormants) {
        if (k < 3) return processFormants(k);
        k -= 3;
    }
    if (k < ch) return predict(k);
    k -= ch;
    if (k < kLockSlices) {
        lockPhases(k);
        finishLockSlice(k);
        return;
    }
    k -= kLockSlices;
    if (block.newSpectrum && k == 0) {
        for (SpectralBand& band : bandsData) band.prevInput = band.input;
        prevInputFrame = blockStream;
    }
}

bool SpectralStretcher::partialsActive() const {
    return partialResynthesis && peakRegions && block.mappedFrequencies && block.newSpectrum &&
           !(block.timeFactor > 2.0f);
}

void SpectralStretcher::tabulateHopRotations() {
    // Each band's turn is the one before times the same step: built by that
    // product here, they are the values the per-hop recurrence reached.
    const float f = float(stft.fftSize());
    const float x0 = ((0.5f / f) * float(intervalSamples_)) * kTwoPi;
    const float x1 = ((1.5f / f - 0.5f / f) * float(intervalSamples_)) * kTwoPi;
    Complex rho(std::cos(x0), std::sin(x0));
    const Complex sigma(std::cos(x1), std::sin(x1));
    hopRotations.resize(size_t(bands_));
    for (int b = 0; b < bands_; ++b) {
        hopRotations[size_t(b)] = rho;
        rho = mul(rho, sigma);
    }
}

VOCARI_AVX2_CLONES void SpectralStretcher::rotate(int c) {
    // Turn the previous output and input of each band by the phase a partial
    // at the band's centre gains over one hop.
    SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    const Complex* turn = hopRotations.data();
#if defined(__SSE__)
    // A band's previous input and output are four floats in a row: one
    // vector turns both. Records seven floats apart defeat the vectoriser,
    // which left each band to scalar loads and stores. Each lane forms the
    // same two products and sum as mul() (the sum's terms in the other order).
    static_assert(offsetof(SpectralBand, output) == offsetof(SpectralBand, prevInput) + 2 * sizeof(float));
    const __m128 negateEven = _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f);
    for (int b = 0; b < bands_; ++b) {
        float* pair = reinterpret_cast<float*>(&row[b].prevInput);
        const __m128 v = _mm_loadu_ps(pair);
        const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 re = _mm_set1_ps(turn[b].real()), im = _mm_set1_ps(turn[b].imag());
        _mm_storeu_ps(pair, _mm_add_ps(_mm_mul_ps(v, re), _mm_xor_ps(_mm_mul_ps(swapped, im), negateEven)));
    }
#else
    for (int b = 0; b < bands_; ++b) {
        row[b].output = mul(row[b].output, turn[b]);
        row[b].prevInput = mul(row[b].prevInput, turn[b]);
    }
#endif
}

VOCARI_AVX2_CLONES void SpectralStretcher::measureEnergy(bool mapped) {
    if (mapped) std::fill(energy.begin(), energy.end(), 0.0f);
    for (int c = 0; c < channels_; ++c) {
        for (int b = 0; b < bands_; ++b) {
            SpectralBand& band = bandAt(c, b);
            band.inputEnergy = band.input.imag() * band.input.imag() + band.input.real() * band.input.real();
            if (mapped) energy[size_t(b)] += band.inputEnergy;
        }
    }
}

float SpectralStretcher::mapFrequency(float freq) const {
    return freq > tonality ? (transpose - 1.0f) * tonality + freq : transpose * freq;
}

void SpectralStretcher::findPeaks() {
    peaks.clear();
    const float f = float(stft.fftSize());
    // The peaks' input positions depend only on this frame and the previous
    // one; the transposition maps them.
    const bool shareable = shared && block.newSpectrum && prevInputFrame != kNoFrame;
    if (shareable) {
        const int held = shared->fetchPeaks(blockStream, prevInputFrame, peakBins.data());
        if (held >= 0) {
            for (int i = 0; i < held; ++i) {
                const float inputBin = peakBins[size_t(i)];
                peaks.push_back({inputBin, f * mapFrequency((inputBin + 0.5f) / f) - 0.5f});
            }
            return;
        }
    }
    findPeaksInInput();
    if (shareable) {
        for (size_t i = 0; i < peaks.size(); ++i) peakBins[i] = peaks[i].inputBin;
        shared->storePeaks(blockStream, prevInputFrame, peakBins.data(), int(peaks.size()));
    }
}

void SpectralStretcher::findPeaksInInput() {
    const float f = float(stft.fftSize());
    for (int b = 1; b + 1 < bands_; ++b) {
        const float e0 = energy[size_t(b - 1)], e1 = energy[size_t(b)], e2 = energy[size_t(b + 1)];
        if (!(e1 > e0 && e1 >= e2 && e1 > 1e-15f)) continue;
        // Sidelobes of a strong partial would pin the map to offsets of their
        // own a few bands from it; the map then tilts across the partial, its
        // bands predict different phase advances, and phase locking drags the
        // partial's frequency off target (more than 1% at an octave).
        float local = 0.0f;
        for (int j = std::max(0, b - kSidelobeReach); j <= std::min(bands_ - 1, b + kSidelobeReach); ++j)
            local = std::max(local, energy[size_t(j)]);
        if (e1 < local * kSidelobeRatio) continue;
        // Parabolic fit on log energies for the peak's fractional position.
        const float l0 = std::log(e0 + 1e-15f), l1 = std::log(e1 + 1e-15f), l2 = std::log(e2 + 1e-15f);
        const float curve = (l0 - 2.0f * l1) + l2;
        float offset = curve < 0.0f ? ((l0 - l2) * 0.5f) / curve : 0.0f;
        offset = std::max(-0.5f, std::min(offset, 0.5f));
        // The parabola is biased on the window's main lobe, and the
        // transposition multiplies that bias into the output pitch; the
        // phase the bin gained over the hop measures the frequency exactly
        // for a steady partial. An estimate far from the parabola's is two
        // partials beating, where the parabola is the safer guess.
        const float measured = phaseOffsetBins(b);
        if (std::fabs(measured - offset) < kPhaseTrust) offset = measured;
        const float inputBin = float(b) + offset;
        const float mapped = mapFrequency((inputBin + 0.5f) / f);
        if (peaks.size() < peaks.capacity()) peaks.push_back({inputBin, f * mapped - 0.5f});
    }
}

float SpectralStretcher::phaseOffsetBins(int b) {
    // The rotate step has already turned prevInput by the band centre's
    // advance, so what is left is the partial's distance from that centre.
    if (!block.newSpectrum || !(bandPhaseStep > 0.0f)) return kUnmeasured;
    Complex advance;
    for (int c = 0; c < channels_; ++c) {
        const SpectralBand& band = bandAt(c, b);
        advance += mulConj(band.input, band.prevInput);
    }
    if (!(norm2(advance) > 1e-30f)) return kUnmeasured;
    return std::atan2(advance.imag(), advance.real()) / bandPhaseStep;
}

VOCARI_AVX2_CLONES void SpectralStretcher::updateOutputMap() {
    if (peaks.empty()) {
        for (int b = 0; b < bands_; ++b) outputMap[size_t(b)] = {float(b), 1.0f};
        std::fill(anchorOffset.begin(), anchorOffset.end(), 0.0f);
        return;
    }
    const SpectralPeak& first = peaks.front();
    const float firstOffset = first.inputBin - first.outputBin;
    const int firstEnd = int(std::min(std::ceil(first.outputBin), float(bands_)));
    for (int b = 0; b < firstEnd; ++b) {
        outputMap[size_t(b)] = {float(b) + firstOffset, 1.0f};
        anchorOffset[size_t(b)] = firstOffset;
    }
    // Between peaks the offset moves from one peak's to the next along a
    // smoothstep; its slope is what widens or narrows the band's energy.
    for (size_t i = 0; i + 1 < peaks.size(); ++i) {
        const SpectralPeak& p = peaks[i];
        const SpectralPeak& n = peaks[i + 1];
        const int begin = int(std::max(0.0f, std::ceil(p.outputBin)));
        const int end = int(std::min(std::ceil(n.outputBin), float(bands_)));
        const float g = 1.0f / (n.outputBin - p.outputBin);
        const float dp = p.inputBin - p.outputBin;
        const float dd = ((n.inputBin - n.outputBin) - p.inputBin) + p.outputBin;
        for (int b = begin; b < end; ++b) {
            const float r = (float(b) - p.outputBin) * g;
            outputMap[size_t(b)] = {(3.0f - 2.0f * r) * r * r * dd + (float(b) + dp),
                                    (1.0f - r) * 6.0f * r * (dd * g) + 1.0f};
            anchorOffset[size_t(b)] = r < 0.5f ? dp : n.inputBin - n.outputBin;
        }
    }
    const SpectralPeak& last = peaks.back();
    const float lastOffset = last.inputBin - last.outputBin;
    // Truncated, not rounded up: the band just below a fractional peak is
    // written again with the constant offset.
    const int lastBegin = std::max(0, int(std::min(std::trunc(last.outputBin), float(bands_))));
    for (int b = lastBegin; b < bands_; ++b) {
        outputMap[size_t(b)] = {float(b) + lastOffset, 1.0f};
        anchorOffset[size_t(b)] = lastOffset;
    }
}

void SpectralStretcher::markHarmonicRegions() {
    regionsActive = false;
    peakRegions = false;
    std::fill(crowded.begin(), crowded.end(), uint8_t(0));
    const float f = float(stft.fftSize());
    const float unit = 1.5f / f - 0.5f / f;
    if (!hintRegions || !(fundamentalHint >= unit)) return markPeakRegions();
    regionsActive = true;
    const float spacing = fundamentalHint / unit;
    const float half = (0.5f / f) / unit;
    int prevEnd = 0;
    for (int k = 0;; ++k) {
        const float x = (float(k) + 0.5f) * spacing - half;
        if (!(x < float(bands_))) {
            for (int b = prevEnd; b < bands_; ++b) regionLabels[size_t(b)] = k;
            return;
        }
        // Each harmonic owns the bands up to the energy minimum near the
        // midpoint to the next.
        const int lo = std::max(prevEnd + 1, int(std::ceil(x - spacing * 0.25f)));
        const int hi = std::min(int(std::floor(x + spacing * 0.25f)), bands_ - 1);
        const int fallback = std::max(prevEnd + 1, std::min(int(std::ceil(x)), bands_));
        const int split = hi > lo ? quietestMappedBand(lo, hi) : fallback;
        for (int b = prevEnd; b < split; ++b) regionLabels[size_t(b)] = k;
        prevEnd = std::max(prevEnd, split);
        if (prevEnd >= bands_) return;
    }
}

void SpectralStretcher::markPeakRegions() {
    // Without a fundamental each peak owns the output bands up to the energy
    // minimum between it and the next, so locking never pulls a partial's
    // phase from a neighbouring partial's bands: those advance at another
    // frequency, and with harmonics a few bands apart that drags the pitch
    // sharp and smears the harmonics of low voices.
    if (peaks.size() < 2) return;
    regionsActive = true;
    peakRegions = true;
    int prevEnd = 0;
    for (size_t i = 0; i + 1 < peaks.size(); ++i) {
        const float from = peaks[i].outputBin, to = peaks[i + 1].outputBin;
        const float gap = to - from;
        const int lo = std::max(prevEnd + 1, int(std::ceil(from + gap * 0.25f)));
        const int hi = std::min(int(std::floor(to - gap * 0.25f)), bands_ - 1);
        const int fallback = std::max(prevEnd + 1, std::min(int(std::ceil(from + gap * 0.5f)), bands_));
        const int split = hi > lo ? quietestMappedBand(lo, hi) : fallback;
        const float inputGap = std::min(peaks[i + 1].inputBin - peaks[i].inputBin,
                                        i > 0 ? peaks[i].inputBin - peaks[i - 1].inputBin : float(bands_));
        const uint8_t crowd = inputGap < kCrowdedBins ? 1 : 0;
        for (int b = prevEnd; b < std::min(split, bands_); ++b) {
            regionLabels[size_t(b)] = int32_t(i);
            crowded[size_t(b)] = crowd;
        }
        prevEnd = std::max(prevEnd, split);
        if (prevEnd >= bands_) return;
    }
    for (int b = prevEnd; b < bands_; ++b) regionLabels[size_t(b)] = int32_t(peaks.size() - 1);
}

int SpectralStretcher::quietestMappedBand(int lo, int hi) const {
    auto energyAtMapped = [&](int j) {
        const long idx = roundHalfAway(outputMap[size_t(j)].inputBin);
        return (idx >= 0 && idx < bands_) ? energy[size_t(idx)] : 0.0f;
    };
    int split = lo;
    float best = energyAtMapped(lo);
    for (int j = lo + 1; j <= hi; ++j) {
        const float e = energyAtMapped(j);
        if (e < best) {
            best = e;
            split = j;
        }
    }
    return split;
}

void SpectralStretcher::processFormants(int step) {
    const float f = float(stft.fftSize());
    float* env = envelope.data();
    if (step == 0) {
        std::fill(envelope.begin(), envelope.end(), 0.0f);
        for (int c = 0; c < channels_; ++c)
            for (int b = 0; b < bands_; ++b) env[b] += bandAt(c, b).inputEnergy;
        if (formantBase > 0.0f) {
            baseBin = f * formantBase - 0.5f;
        } else {
            // No base given: take the lowest band that stands out as a peak.
            float top = 0.0f;
            for (int b = 0; b < bands_; ++b) top = std::max(top, env[b]);
            baseBin = 1.0f;
            for (int b = 1; b + 1 < bands_; ++b) {
                if (env[b] > env[b - 1] && env[b] >= env[b + 1] && env[b] > top * 0.01f) {
                    baseBin = float(b);
                    break;
                }
            }
        }
        return;
    }
    if (step == 1) {
        // The envelope depends only on this frame's spectrum and the base:
        // voices that share the frame share it too.
        const bool shareable = shared && block.newSpectrum && int(envelope.size()) == shared->envelopeFloats();
        if (shareable && shared->fetchEnvelope(blockStream, baseBin, env)) return;
        // Peak-hold envelope that decays over about half a harmonic spacing,
        // smoothed down and up, then the same from below. Each of the four
        // passes a direction could take is run only twice: after one pass
        // down and one up every band already holds at least its neighbour
        // times the decay (in float too, the product being monotonic), so a
        // further pair would change no bit, and the same holds from below.
        const float decay = 1.0f - 1.0f / (std::max(baseBin, 0.0f) * 0.5f + 1.0f);
        float e = 0.0f;
        for (int b = bands_ - 1; b >= 0; --b) env[b] = e = std::max(e * decay, env[b]);
        for (int b = 0; b < bands_; ++b) env[b] = e = std::max(e * decay, env[b]);
        const float growth = 1.0f / decay;
        for (int b = bands_ - 1; b >= 0; --b) env[b] = e = std::min(e * growth, env[b]);
        for (int b = 0; b < bands_; ++b) env[b] = e = std::min(e * growth, env[b]);
        if (shareable) shared->storeEnvelope(blockStream, baseBin, env);
        return;
    }
    int first = 0;
    float* gains = formantGains.data();
    if (wideKernels) {
        const FormantGainRow wide{env,      gains,    bands_,  f,          formantCompensation,
                                  transpose, tonality, formant, invFormant};
        first = formantGainsWide(wide);
    }
    for (int b = first; b < bands_; ++b) {
        float freq = (float(b) + 0.5f) / f;
        if (formantCompensation) freq = mapFrequency(freq);
        float src = freq * invFormant;
        if (src > tonality) src = (1.0f - formant) * tonality + freq;
        float pos = f * src - 0.5f;
        float envSrc = 0.0f;
        if (!(pos < 0.0f)) {
            pos = std::min(pos, float(bands_));
            const int i = int(std::floor(pos));
            envSrc = env[i] + (env[i + 1] - env[i]) * (pos - float(i));
        }
        gains[b] = envSrc / (env[b] + 1e-30f);
    }
    if (block.mappedFrequencies) capSkirtGains();
    for (int c = 0; c < channels_; ++c)
        for (int b = 0; b < bands_; ++b) bandAt(c, b).inputEnergy *= gains[b];
}

void SpectralStretcher::capSkirtGains() {
    // Between the partials of a high voice the envelope sinks far below the
    // partials, so the plain ratio lifts whatever lies under it where the
    // moved envelope is high: a partial's window skirt, or a sidelobe the
    // peak search kept. A sine up an octave at 660 Hz came out with its skirt
    // 17 dB under it. What a partial carries under the envelope moves with it:
    // its skirt, and a peak that does not reach the envelope, take the gain
    // of the nearest partial that does, or their own where that is lower.
    float* gains = formantGains.data();
    const int n = int(peaks.size());
    // Forward: each peak's gain, and the nearest shaping peak at or below it.
    int below = -1;
    for (int k = 0; k < n; ++k) {
        const int band = std::clamp(int(roundHalfAway(peaks[size_t(k)].inputBin)), 0, bands_ - 1);
        peakGains[size_t(k)] = gains[band];
        if (!(energy[size_t(band)] < kEnvelopeShare * envelope[size_t(band)])) below = k;
        peakLeads[size_t(k)] = below;
    }
    if (below < 0) return;
    // Backward: the nearer of that one and the nearest shaping peak above.
    int above = -1;
    for (int k = n - 1; k >= 0; --k) {
        const int lower = peakLeads[size_t(k)];
        if (lower == k) {
            above = k;
            continue;
        }
        const float p = peaks[size_t(k)].inputBin;
        int lead = lower;
        if (above >= 0 && (lower < 0 || peaks[size_t(above)].inputBin - p < p - peaks[size_t(lower)].inputBin))
            lead = above;
        peakGains[size_t(k)] = std::min(peakGains[size_t(k)], peakGains[size_t(lead)]);
    }
    for (int k = 0; k < n; ++k) {
        const float p = peaks[size_t(k)].inputBin;
        const int from = k > 0 ? int(std::floor((peaks[size_t(k - 1)].inputBin + p) * 0.5f)) + 1 : 0;
        const int to = k + 1 < n ? int(std::floor((p + peaks[size_t(k + 1)].inputBin) * 0.5f)) : bands_ - 1;
        const float cap = peakGains[size_t(k)];
        for (int b = std::max(from, 0); b <= std::min(to, bands_ - 1); ++b) gains[b] = std::min(gains[b], cap);
    }
}

Complex SpectralStretcher::interpolatedInput(int c, float bin) const {
    const float lo = std::floor(bin);
    const float frac = bin - lo;
    const long i = long(lo);
    const SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    if (i >= 0 && i + 1 < bands_) return lerp(row[i].input, row[i + 1].input, frac);
    const Complex a = (i >= 0 && i < bands_) ? row[i].input : Complex();
    const Complex b = (i + 1 >= 0 && i + 1 < bands_) ? row[i + 1].input : Complex();
    return lerp(a, b, frac);
}

void SpectralStretcher::predict(int c) {
    const bool turnPrev = block.newSpectrum && block.mappedFrequencies;
    const SpectralBand* row = bandsData.data() + size_t(c) * size_t(bands_);
    const SpectralBand zero{};
    int first = 0;
    if (turnPrev && wideKernels) {
        const PhasePredictionRow wide{reinterpret_cast<float*>(bandsData.data() + size_t(c) * size_t(bands_)),
                                      reinterpret_cast<float*>(predictions.data() + size_t(c) * size_t(bands_)),
                                      reinterpret_cast<const float*>(outputMap.data()),
                                      anchorOffset.data(),
                                      bands_,
                                      bandPhaseStep,
                                      bandRotation.real(),
                                      bandRotation.imag()};
        first = predictMappedBandsWide(wide);
    }
    // The rotation of a band's output depends only on its integer distance from
    // the input bins and its peak's offset, which runs constant across a
    // partial's bands: keep the last one rather than take a sine per band.
    float lastAngle = 0.0f;
    Complex lastRotation(1.0f, 0.0f);
    for (int b = first; b < bands_; ++b) {
        const OutputMapPoint m = outputMap[size_t(b)];
        const float lo = std::floor(m.inputBin);
        const float frac = m.inputBin - lo;
        const long i = long(lo);
        const SpectralBand& below = (i >= 0 && i < bands_) ? row[i] : zero;
        const SpectralBand& above = (i + 1 >= 0 && i + 1 < bands_) ? row[i + 1] : zero;
        BandPrediction& pred = predictionAt(c, b);
        const float oldEnergy = pred.energy;
        pred.energy = (below.inputEnergy + (above.inputEnergy - below.inputEnergy) * frac) * std::max(m.freqGrad, 0.0f);
        pred.input = lerp(below.input, above.input, frac);
        SpectralBand& band = bandAt(c, b);
        const float denom = std::max(pred.energy, oldEnergy) + 1e-15f;
        if (!turnPrev) {
            const Complex prev = lerp(below.prevInput, above.prevInput, frac);
            band.output = scale(mul(band.output, mulConj(pred.input, prev)), 1.0f / denom);
            continue;
        }
        // The rotate step turned each record by its own band's phase; at the
        // fractional position the previous input is turned by frac x step
        // more, the upper record one step less. That common turn is taken out
        // of the interpolation and folded into the output's rotation below.
        const Complex prev = lerp(below.prevInput, mul(above.prevInput, bandRotation), frac);
        band.output = scale(mul(band.output, mulConj(pred.input, prev)), 1.0f / denom);
        // The rotate step advanced the band by its own centre, which is the
        // transposed partial's frequency only where the map keeps the nearest
        // peak's offset; the smoothstep between peaks bends it even inside a
        // partial's main lobe, and locking averages those bent advances into a
        // sharp or flat pitch. Advance every band as its nearest peak's
        // partial moves instead: together with the turn above that is a
        // rotation by ((lo - b) - offset) steps.
        const float angle = ((lo - float(b)) - anchorOffset[size_t(b)]) * bandPhaseStep;
        if (angle != lastAngle) {
            lastAngle = angle;
            lastRotation = Complex(std::cos(angle), std::sin(angle));
        }
        band.output = mul(band.output, lastRotation);
    }
}

SpectralStretcher::PeakTurn SpectralStretcher::peakTurn(int c, int label) {
    const size_t k = size_t(std::clamp(label, 0, int(peaks.size()) - 1));
    const int band = std::clamp(int(roundHalfAway(peaks[k].outputBin)), 0, bands_ - 1);
    return {label, c, band, mulConj(bandAt(c, band).output, predictionAt(c, band).input)};
}

float SpectralStretcher::drawTimeFactor(float t, bool random) {
    if (!random) return t;
    const float u = float(generator() >> 8) * (1.0f / 16777216.0f);
    return u * (t - (4.0f - t)) + (4.0f - t);
}

inline int SpectralStretcher::loudestChannel(int b) {
    int mc = 0;
    for (int c = 1; c < channels_; ++c)
        if (predictionAt(c, b).energy > predictionAt(mc, b).energy) mc = c;
    return mc;
}

void SpectralStretcher::finishLockSlice(int slice) {
    if (slice == kLockSlices - 1 && partialsActive())
        for (int c = 0; c < channels_; ++c) resynthesisePartials(c);
}

// One slice of the phase lock, walked band by band. Its state is what the
// serial chain carries from one band to the next; kept in an object, the
// walks of several stretchers can take turns band by band (lockTogether).
struct SpectralStretcher::LockPass {
    SpectralStretcher* s = nullptr;
    int begin = 0, end = 0;
    bool regions = false, random = false, reachFar = false, fromPeak = false;
    float t = 1.0f;
    int longStep = 1;
    PeakTurn turn{-1, -1, 0, Complex()};
    // Without jitter a band's upper term reads the input just where the next
    // band's lower term will: keep it rather than interpolate it twice.
    int keptBand = -1, keptChannel = -1;
    Complex keptInput;
    // The lead this walk wrote for the band before, read back from a
    // register: stored as two halves and loaded whole, it stalled every band
    // on the store (the lock is serial, band to band).
    int heldBand = -1, heldChannel = -1;
    Complex held;
    // The other channels follow each band's lead in runs after the serial
    // chain (see followLeads): their divisions and roots, left in the chain,
    // held every next band back. A run ends where anything reads them: a
    // band led by another channel than the band before, a peak's turn, a
    // long reach, the slice's end.
    int pendingFrom = 0;

    void start(SpectralStretcher& owner, int slice) {
        s = &owner;
        begin = int(int64_t(owner.bands_) * slice / kLockSlices);
        end = int(int64_t(owner.bands_) * (slice + 1) / kLockSlices);
        regions = owner.block.mappedFrequencies && owner.regionsActive;
        t = std::max(0.5f, owner.block.timeFactor);
        random = t > 2.0f;
        longStep = int(std::round(float(owner.stft.fftSize()) / float(owner.stft.interval())));
        // Inside a partial's region the band four away sits on the edge of
        // the main lobe, where the neighbouring partial's leakage sets the
        // phase; pulling from it spreads the partial, most where harmonics crowd.
        reachFar = !regions;
        fromPeak = owner.peakLocking && regions && owner.peakRegions && !random;
        pendingFrom = begin;
    }
    bool counts(int n, int b) const {
        return !regions || (s->regionLabels[size_t(n)] == s->regionLabels[size_t(b)] && !s->crowded[size_t(b)]);
    }
    Complex outputBefore(int c, int b) const {
        return (b - 1 == heldBand && c == heldChannel) ? held : s->bandAt(c, b - 1).output;
    }
    void settle(int b) {
        s->followLeads(pendingFrom, b);
        pendingFrom = b;
    }
    void finish() { settle(end); }
    inline void band(int b) __attribute__((always_inline));
};

inline void SpectralStretcher::LockPass::band(int b) {
    SpectralStretcher& st = *s;
    const int mc = st.loudestChannel(b);
    if (b > begin && mc != heldChannel) settle(b);
    const BandPrediction& own = st.predictionAt(mc, b);
    const Complex p = own.input;
    Complex sum = regions ? scale(st.bandAt(mc, b).output, own.energy) : Complex();
    const float mapped = st.outputMap[size_t(b)].inputBin;
    // Identity locking near a peak: the band keeps the phase difference
    // its input has to the input at the peak's band, so the partial's
    // main lobe turns as one. Locked from neighbour to neighbour, its
    // bands advanced at slightly different rates and the partial drifted
    // off pitch or cancelled across its own lobe. Further out, where the
    // next partial's leakage sets the input's phase, that difference
    // carries the two partials' beat, so those bands keep the neighbours.
    // The peak band keeps its phase here, so its turn holds for the region.
    bool toPeak = false;
    if (fromPeak && !st.crowded[size_t(b)]) {
        if (st.regionLabels[size_t(b)] != turn.label || mc != turn.channel) {
            settle(b);
            turn = st.peakTurn(mc, st.regionLabels[size_t(b)]);
        }
        toPeak = std::abs(b - turn.band) <= kPeakLockReach;
    }
    if (toPeak) sum = b == turn.band ? st.bandAt(mc, b).output : mul(turn.turn, p);
    if (!toPeak && b > 0 && counts(b - 1, b)) {
        const float t1 = random ? st.drawTimeFactor(t, true) : t;
        const Complex below = (b == keptBand && mc == keptChannel) ? keptInput : st.interpolatedInput(mc, mapped - t1);
        sum += mulConj(mul(outputBefore(mc, b), p), below);
        if (reachFar && b >= longStep && counts(b - longStep, b)) {
            settle(b);
            sum += mulConj(mul(st.bandAt(mc, b - longStep).output, p),
                           st.interpolatedInput(mc, mapped - float(longStep) * t1));
        }
    }
    if (!toPeak && b < st.bands_ - 1 && counts(b + 1, b)) {
        const float t2 = random ? st.drawTimeFactor(t, true) : t;
        const Complex above = st.interpolatedInput(mc, st.outputMap[size_t(b + 1)].inputBin - t2);
        if (!random) {
            keptBand = b + 1;
            keptChannel = mc;
            keptInput = above;
        }
        sum += mul(mulConj(st.bandAt(mc, b + 1).output, st.predictionAt(mc, b + 1).input), above);
        if (reachFar && b < st.bands_ - longStep && counts(b + longStep, b))
            sum += mul(mulConj(st.bandAt(mc, b + longStep).output, st.predictionAt(mc, b + longStep).input),
                       st.interpolatedInput(mc, st.outputMap[size_t(b + longStep)].inputBin - float(longStep) * t2));
    }
    float norm;
    if (norm2(sum) <= 1e-15f) {
        sum = p;
        norm = norm2(p) + 1e-15f;
    } else {
        norm = norm2(sum);
    }
    const Complex lead = scale(sum, root(own.energy / norm));
    st.bandAt(mc, b).output = lead;
    heldBand = b;
    heldChannel = mc;
    held = lead;
}

void SpectralStretcher::lockPhases(int slice) {
    LockPass pass;
    pass.start(*this, slice);
    for (int b = pass.begin; b < pass.end; ++b) pass.band(b);
    pass.finish();
}

void SpectralStretcher::lockTogether(SpectralStretcher* const* group, int count, int slice) {
    // The walks share nothing, so each one's chain runs while the others wait
    // on theirs. Stretchers configured alike have the same bands per slice.
    LockPass passes[kMaxTogether];
    for (int v = 0; v < count; ++v) passes[v].start(*group[v], slice);
    for (int b = passes[0].begin; b < passes[0].end; ++b)
        for (int v = 0; v < count; ++v) passes[v].band(b);
    for (int v = 0; v < count; ++v) passes[v].finish();
}

void SpectralStretcher::followLeads(int from, int to) {
    // The other channels keep their phase difference to the loudest. No band
    // here waits on another, so the divisions and roots of a run overlap.
    // Written in plain floats, the products of mul and mulConj in their
    // order: as complex values the compiler packed the lead through the
    // stack, two halves stored and read back whole, which stalled every band.
    for (int b = from; b < to; ++b) {
        const int mc = loudestChannel(b);
        const Complex p = predictionAt(mc, b).input;
        const float pr = p.real(), pi = p.imag();
        const float lr = bandAt(mc, b).output.real(), li = bandAt(mc, b).output.imag();
        for (int c = 0; c < channels_; ++c) {
            if (c == mc) continue;
            const BandPrediction& pc = predictionAt(c, b);
            const float ar = pc.input.real(), ai = pc.input.imag();
            const float xr = ar * pr + ai * pi, xi = ai * pr - ar * pi;
            float vr = xr * lr - xi * li, vi = xr * li + xi * lr;
            float n = vr * vr + vi * vi;
            if (n <= 1e-15f) {
                vr = ar;
                vi = ai;
                n = (ar * ar + ai * ai) + 1e-15f;
            }
            const float q = root(pc.energy / n);
            bandAt(c, b).output = Complex(vr * q, vi * q);
        }
    }
}
