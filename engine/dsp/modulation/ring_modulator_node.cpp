// The eight-lane vectors below are only handled inside the AVX2 clone and its
// plain twin, never passed between functions, so the compiler's note about
// their calling convention does not apply; it is silenced before the headers.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/dsp/modulation/ring_modulator_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/float_lanes.h"
#include "engine/dsp/primitives/goertzel_bank.h"
#include "engine/dsp/primitives/lag_autocorrelation.h"
#include "engine/dsp/primitives/oversampling_fir.h"

namespace {
constexpr float kTwoPi = 6.2831855f;
constexpr float kFloorDb = -90.0f;

// The fraction of a phase that is at least 0 and below 2, as the carrier
// phase plus the right channel's offset always is: no floor call per sample.
float wrapPhase(double x) { return float(x >= 1.0 ? x - 1.0 : x); }

}  // namespace

// sin(2 pi x) for x in [0, 1): folded onto a quarter cycle, then a Taylor
// polynomial to the 11th power, within 2e-7 of the library sine. The lane form
// gives the single form's results bit for bit.
template <class T>
inline T sinOfQuarterFold(T t) {
    const T a = kTwoPi * t, a2 = a * a;
    return a * (1.0f + a2 * (-1.0f / 6 + a2 * (1.0f / 120 + a2 * (-1.0f / 5040 + a2 * (1.0f / 362880 - a2 / 39916800)))));
}

inline float sinCycle(float x) {
    float t = x >= 0.5f ? x - 1.0f : x;  // [-0.5, 0.5)
    if (t > 0.25f) t = 0.5f - t;
    else if (t < -0.25f) t = -0.5f - t;
    return sinOfQuarterFold(t);
}

template <class Lanes>
[[gnu::always_inline]] inline Lanes sinCycleLanes(Lanes x) {
    const Lanes zero = {}, one = zero + 1.0f;
    Lanes t = x - (x >= 0.5f ? one : zero);
    t = t > 0.25f ? 0.5f - t : (t < -0.25f ? -0.5f - t : t);
    return sinOfQuarterFold(t);
}

float ringCarrier(float phase, int waveform, float frequency, float sampleRate) {
    const float x = phase >= 0.0f && phase < 1.0f ? phase : phase - std::floor(phase);
    if (waveform == 0) return sinCycle(x);
    float sum = 0.0f, norm = 0.0f;
    int used = 0;
    // Only harmonics below half the rate, so the carrier itself never aliases.
    for (int n = 1; used < 8 && float(n) * frequency < 0.5f * sampleRate; n += 2, ++used) {
        float a = waveform == 2 ? 1.0f / float(n) : 1.0f / float(n * n);
        if (waveform != 2 && ((n - 1) / 2) % 2 == 1) a = -a;
        const float nx = float(n) * x;  // at least 0, so truncation is the floor
        sum += a * sinCycle(nx - float(int(nx)));
        norm += std::fabs(a);
    }
    return norm > 0.0f ? sum / norm : 0.0f;
}

namespace {
// ringCarrier over a stretch of phases in [0, 1): the sine eight at a time.
VOCARI_AVX2_CLONES void carrierRun(const float* phases, float* out, int count, int waveform, float frequency,
                                   float rate) {
    int i = 0;
    if (waveform == 0)
        for (; i + 8 <= count; i += 8) {
            EightFloatLanes p;
            std::memcpy(&p, phases + i, sizeof p);
            const EightFloatLanes s = sinCycleLanes(p);
            std::memcpy(out + i, &s, sizeof s);
        }
    for (; i < count; ++i) out[i] = waveform == 0 ? sinCycle(phases[i]) : ringCarrier(phases[i], waveform, frequency, rate);
}
}  // namespace

RingModulatorNode::RingModulatorNode(uint32_t id) : DspNode(id) {
    for (int i = 0; i < kParamCount; ++i) params[i] = kParams[i].defaultValue;
    for (float& h : harmonicDb) h = kFloorDb;
}

void RingModulatorNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    params[index] = v;
    if (index == kWaveform) waveform = choiceValue(v);
}

int RingModulatorNode::latencySamples(int) const { return params[kOversample] > 0.5f ? kDryDelay : 0; }

void RingModulatorNode::resetState(int sr) {
    setSmootherTime(mix, 12.0f, float(sr));
    setSmootherTime(bleed, 20.0f, float(sr));
    setSmootherTime(spread, 20.0f, float(sr));
    setSmootherTime(frequency, 20.0f, float(sr));
    mix.current = mix.target = std::clamp(percentToUnit(params[kMix]), 0.0f, 1.0f);
    bleed.current = bleed.target = std::clamp(percentToUnit(params[kCarrierBleed]), 0.0f, 1.0f);
    spread.current = spread.target = std::clamp(percentToUnit(params[kSpread]), 0.0f, 1.0f);
    frequency.current = frequency.target = params[kFrequency];
    lowCut = params[kLowCut];
    highCut = params[kHighCut];
    offset = 0.0;
    cuts[0] = cuts[1] = CutState{};
    resetOversamplerState(oversamplers[0]);
    resetOversamplerState(oversamplers[1]);
    for (auto& dry : dryRings) std::fill(std::begin(dry), std::end(dry), 0.0f);
    dryPos = 0;
    resetRate = sr;
    oversamplingSeen = params[kOversample] > 0.5f;
}

void RingModulatorNode::designCuts(int frames, int sr) {
    const float k = 1.0f - std::exp(-float(frames) / (0.03f * float(sr)));
    lowCut += (params[kLowCut] - lowCut) * k;
    highCut += (params[kHighCut] - highCut) * k;
    lowCutCoeff = 1.0f - std::exp(-kTwoPi * lowCut / float(sr));
    const float w = kTwoPi * highCut / float(sr);
    const float cw = std::cos(w), alpha = std::sin(w) / std::sqrt(2.0f), a0 = 1.0f + alpha;
    hb0 = hb2 = (1.0f - cw) / 2.0f / a0;
    hb1 = (1.0f - cw) / a0;
    ha1 = -2.0f * cw / a0;
    ha2 = (1.0f - alpha) / a0;
}

void RingModulatorNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != resetRate) resetState(sr);
    mix.target = std::clamp(percentToUnit(params[kMix]), 0.0f, 1.0f);
    bleed.target = std::clamp(percentToUnit(params[kCarrierBleed]), 0.0f, 1.0f);
    spread.target = std::clamp(percentToUnit(params[kSpread]), 0.0f, 1.0f);
    frequency.target = params[kFrequency];
    const int w = waveform;
    designCuts(frames, sr);
    const bool oversampling = params[kOversample] > 0.5f;
    if (oversampling != oversamplingSeen) {
        resetOversamplerState(oversamplers[0]);
        resetOversamplerState(oversamplers[1]);
        oversamplingSeen = oversampling;
    }
    const bool stereo = channels >= 2;
    const float rate = float(sr);
    // Phases here are already wrapped; the sine needs no harmonic bookkeeping.
    auto carrier = [w, rate](float phi, float F) { return w == 0 ? sinCycle(phi) : ringCarrier(phi, w, F, rate); };
    auto highCutRun = [this](CutState& s, float v) {
        const float e = hb0 * v + s.z1;
        s.z1 = hb1 * v - ha1 * e + s.z2;
        s.z2 = hb2 * v - ha2 * e;
        return e;
    };
    // A glide at rest steps by exactly 0, so its value and the carrier's phase
    // step are worked out once for the block.
    const bool resting = mix.current == mix.target && bleed.current == bleed.target &&
                         spread.current == spread.target && frequency.current == frequency.target;
    if (resting && !oversampling) {
        if (stereo)
            processResting<true>(buf, frames, channels, sr);
        else
            processResting<false>(buf, frames, channels, sr);
        countTowardAnalysis(frames, sr);
        return;
    }
    const double restingStep = double(frequency.current) / sr;
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float xL = frame[0], xR = stereo ? frame[1] : 0.0f;
        ring[analysisPos] = xL;
        analysisPos = analysisPos + 1 == kAnalysisLength ? 0 : analysisPos + 1;
        const float M = resting ? mix.current : mix.next(), B = resting ? bleed.current : bleed.next();
        const float S = resting ? spread.current : spread.next(), F = resting ? frequency.current : frequency.next();
        const float b = B * 0.5f;

        cuts[0].lowCut += (xL - cuts[0].lowCut) * lowCutCoeff;
        const float eL = highCutRun(cuts[0], xL - cuts[0].lowCut);
        float eR = xR;
        if (stereo) {
            cuts[1].lowCut += (xR - cuts[1].lowCut) * lowCutCoeff;
            eR = highCutRun(cuts[1], xR - cuts[1].lowCut);
        }
        const float dL = dryRings[0][dryPos], dR = dryRings[1][dryPos];
        dryRings[0][dryPos] = xL;
        dryRings[1][dryPos] = xR;
        dryPos = dryPos + 1 == kDryDelay ? 0 : dryPos + 1;

        if (oversampling) {
            // The carrier advances a quarter step per interpolated sample; its
            // harmonic limit stays at the base rate's half.
            const float quarter = F / (4.0f * rate);
            auto modulate = [&](OversamplerState& state, float e, float start) {
                float phi = start;
                return oversampleStep(state, e, [&](float a, int) {
                    const float y = ((1.0f - b) * carrier(phi, F) + b) * a;
                    phi += quarter;
                    if (phi >= 1.0f) phi -= 1.0f;
                    return y;
                });
            };
            const float yL = modulate(oversamplers[0], eL, wrapPhase(phase));
            frame[0] = dL + (yL - dL) * M;
            if (stereo) {
                const float yR = modulate(oversamplers[1], eR, wrapPhase(phase + offset));
                frame[1] = dR + (yR - dR) * M;
            }
        } else {
            const float cL = carrier(wrapPhase(phase), F);
            frame[0] = xL + (((1.0f - b) * cL + b) * eL - xL) * M;
            if (stereo) {
                // In phase (no spread left), the right carrier is the left one.
                const float cR = offset == 0.0 ? cL : carrier(wrapPhase(phase + offset), F);
                frame[1] = xR + (((1.0f - b) * cR + b) * eR - xR) * M;
            }
        }
        phase += resting ? restingStep : double(F) / sr;
        if (phase >= 1.0) phase -= 1.0;
        if (stereo) {
            // The right carrier runs 3 x Spread Hz faster; at Spread 0 it drifts back into phase.
            offset = S > 0.001f ? offset + 3.0 * S / sr : offset * 0.9995;
            if (offset >= 1.0) offset -= 1.0;  // steps are far below a cycle, and the decay keeps it above 0
        }
    }
    countTowardAnalysis(frames, sr);
}

void RingModulatorNode::countTowardAnalysis(int frames, int sr) {
    sinceAnalysis += frames;
    if (sinceAnalysis >= sr / 30) {
        sinceAnalysis = 0;
        analyzeInput(sr);
    }
}

// A block whose glides rest, not oversampled, in stretches: the carrier
// phases first, their sines four at a time, then the filters with their
// states in locals (a store into the buffer would otherwise send them through
// memory every frame), then the products. The arithmetic is the per-frame
// path's, value for value.
template <bool Stereo>
void RingModulatorNode::processResting(float* buf, int frames, int channels, int sr) {
    const float M = mix.current, b = bleed.current * 0.5f, F = frequency.current, rate = float(sr);
    const double step = double(F) / sr, spreadStep = 3.0 * spread.current / sr;
    const bool spreading = spread.current > 0.001f;
    const int w = waveform;
    const float aL = lowCutCoeff, b0 = hb0, b1 = hb1, b2 = hb2, a1 = ha1, a2 = ha2;
    // The cut states as plain locals, so they stay in registers: one channel
    // in scalars, two as the first lanes of vectors.
    float lcL = cuts[0].lowCut, z1L = cuts[0].z1, z2L = cuts[0].z2;
    FloatLanes lc = {lcL, cuts[1].lowCut, 0.0f, 0.0f}, z1 = {z1L, cuts[1].z1, 0.0f, 0.0f},
               z2 = {z2L, cuts[1].z2, 0.0f, 0.0f};
    auto cut = [&](float x, float& lc, float& z1, float& z2) {
        lc += (x - lc) * aL;
        const float v = x - lc;
        const float y = b0 * v + z1;
        z1 = b1 * v - a1 * y + z2;
        z2 = b2 * v - a2 * y;
        return y;
    };
    double ph = phase, off = offset;
    constexpr int kStretch = 64;
    // In phase with no spread left, the right carrier stays the left one.
    const bool apart = Stereo && (spreading || off != 0.0);
    auto nextPhase = [&](float& left, float& right) {
        left = wrapPhase(ph);
        if (apart) {
            right = wrapPhase(ph + off);
            off = spreading ? off + spreadStep : off * 0.9995;
            if (off >= 1.0) off -= 1.0;
        }
        ph += step;
        if (ph >= 1.0) ph -= 1.0;
    };
    float x[2][kStretch], carriers[2][kStretch], phases[2][2][kStretch];
    int now = 0;
    for (int i = 0; i < std::min(kStretch, frames); ++i) nextPhase(phases[now][0][i], phases[now][1][i]);
    for (int start = 0; start < frames; start += kStretch) {
        const int n = std::min(kStretch, frames - start);
        const int ahead = std::min(kStretch, frames - start - n);
        float* chunk = buf + size_t(start) * size_t(channels);
        carrierRun(phases[now][0], carriers[0], n, w, F, rate);
        if (apart) carrierRun(phases[now][1], carriers[1], n, w, F, rate);
        const float* right = apart ? carriers[1] : carriers[0];
        float(&later)[2][kStretch] = phases[now ^ 1];
        // The filters' recurrences set the pace; the products and the next
        // stretch's phases fill the gaps. Stereo runs both channels' filters
        // as two lanes of one vector, lane for lane the scalar arithmetic.
        if constexpr (Stereo) {
            for (int i = 0; i < n; ++i) {
                float* frame = chunk + size_t(i) * size_t(channels);
                const float xL = frame[0], xR = frame[1];
                x[0][i] = xL, x[1][i] = xR;
                const FloatLanes xs = {xL, xR, 0.0f, 0.0f};
                lc += (xs - lc) * aL;
                const FloatLanes v = xs - lc;
                const FloatLanes e = b0 * v + z1;
                z1 = b1 * v - a1 * e + z2;
                z2 = b2 * v - a2 * e;
                const FloatLanes c = {carriers[0][i], right[i], 0.0f, 0.0f};
                const FloatLanes y = xs + (((1.0f - b) * c + b) * e - xs) * M;
                std::memcpy(frame, &y, 2 * sizeof(float));
                if (i < ahead) nextPhase(later[0][i], later[1][i]);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                float* frame = chunk + size_t(i) * size_t(channels);
                const float xL = frame[0];
                x[0][i] = xL;
                const float eL = cut(xL, lcL, z1L, z2L);
                frame[0] = xL + (((1.0f - b) * carriers[0][i] + b) * eL - xL) * M;
                if (i < ahead) nextPhase(later[0][i], later[1][i]);
            }
        }
        now ^= 1;
        keepInputs(x[0], Stereo ? x[1] : nullptr, n);
    }
    if constexpr (Stereo) {
        cuts[0] = CutState{lc[0], z1[0], z2[0]};
        cuts[1] = CutState{lc[1], z1[1], z2[1]};
    } else {
        cuts[0] = CutState{lcL, z1L, z2L};
    }
    phase = ph, offset = off;
}

// The analysis ring and the dry rings take a stretch of inputs; a mono
// block's right dry ring takes zeros.
void RingModulatorNode::keepInputs(const float* left, const float* right, int count) {
    for (int i = 0; i < count;) {
        const int run = std::min(count - i, kAnalysisLength - analysisPos);
        std::copy(left + i, left + i + run, ring + analysisPos);
        analysisPos = analysisPos + run == kAnalysisLength ? 0 : analysisPos + run;
        i += run;
    }
    // Only the last twelve inputs stay in the dry rings.
    const int kept = std::min(count, kDryDelay);
    dryPos = (dryPos + count - kept) % kDryDelay;
    for (int i = count - kept; i < count; ++i) {
        dryRings[0][dryPos] = left[i];
        dryRings[1][dryPos] = right ? right[i] : 0.0f;
        dryPos = dryPos + 1 == kDryDelay ? 0 : dryPos + 1;
    }
}

void RingModulatorNode::analyzeInput(int sr) {
    const int d = std::max(int(std::lround(sr / 12000.0)), 1);
    const int n = kAnalysisLength / d;
    const double r = double(sr) / d;
    const int minLag = std::max(int(std::floor(r / 500.0)), 2);
    const int maxLag = std::min(int(std::ceil(r / 70.0)), n / 2);
    // Decimated copy, oldest first, with zeroed room for the widest lag group's reads.
    float x[kAnalysisLength + kAutocorrelationPadding];
    float energy = 0.0f, peak = 0.0f;
    for (int k = 0; k < n; ++k) {
        x[k] = ring[(analysisPos + k * d) % kAnalysisLength];
        energy += x[k] * x[k];
        peak = std::max(peak, std::fabs(x[k]));
    }
    std::fill(x + n, x + n + kAutocorrelationPadding, 0.0f);
    windowPeak = peak;
    voiced = false;
    // A finite energy means every sample is finite, as the lag search needs;
    // an infinite one could never pass the ratio test anyway.
    if (energy > 1e-6f && std::isfinite(energy)) {
        float sums[kAnalysisLength];
        autocorrelateLags(x, n, minLag, maxLag, sums);
        float best = 0.0f;
        int bestLag = 0;
        for (int lag = minLag; lag <= maxLag; ++lag)
            if (sums[lag - minLag] > best) best = sums[lag - minLag], bestLag = lag;
        if (bestLag > 0 && best / energy > 0.3f) {
            voiced = true;
            voiceF0 = float(r / bestLag);
        }
    }
    pendingLevels = 0;
    for (int h = 1; h <= kHarmonics; ++h) {
        harmonicDb[h - 1] = kFloorDb;
        const float f = float(h) * voiceF0;
        if (voiced && f > 20.0f && f <= 0.45f * float(sr)) {
            pendingCoefficients[pendingLevels] = 2.0f * std::cos(kTwoPi * f / float(sr));
            pendingHarmonics[pendingLevels++] = h - 1;
        }
    }
    // Only the last analysis before a telemetry read is ever seen, so the
    // levels wait for the read, over the window as it stood (oldest first).
    if (pendingLevels == 0) return;
    std::copy(ring + analysisPos, ring + kAnalysisLength, pendingWindow);
    std::copy(ring, ring + analysisPos, pendingWindow + (kAnalysisLength - analysisPos));
}

void RingModulatorNode::measurePendingLevels() {
    if (pendingLevels == 0) return;
    GoertzelSums sums[kHarmonics];
    runGoertzelBank(pendingWindow, kAnalysisLength, 0, pendingCoefficients, pendingLevels, sums);
    const float scaleDb = 20.0f * std::log10(1024.0f);
    for (int i = 0; i < pendingLevels; ++i) {
        const float c = pendingCoefficients[i];
        const float power = sums[i].s1 * sums[i].s1 + sums[i].s2 * sums[i].s2 - c * sums[i].s1 * sums[i].s2;
        harmonicDb[pendingHarmonics[i]] = std::max(kFloorDb, 10.0f * std::log10(power + 1e-10f) - scaleDb);
    }
    pendingLevels = 0;
}

bool RingModulatorNode::snapshotTelemetry(NodeTelemetry& out) {
    measurePendingLevels();
    out.nodeId = nodeId;
    out.type = kType;
    const float F = frequency.current, F0 = voiceF0;
    out.ringModCarrierHz = F;
    out.ringModVoiceF0Hz = F0;
    out.ringModVoiced = voiced ? 1.0f : 0.0f;
    out.ringModRegime = F >= 20.0f ? 1.0f : 0.0f;  // below 20 Hz it is a tremolo
    const float gainDb = 20.0f * std::log10(std::max(1.0f - 0.5f * std::clamp(bleed.current, 0.0f, 1.0f), 1e-6f));
    float harmonicity = 0.0f;
    for (int h = 1; h <= kHarmonics; ++h) {
        float* hz = out.ringModSidebandHz + 2 * (h - 1);
        float* db = out.ringModSidebandDb + 2 * (h - 1);
        const float partial = float(h) * F0;
        if (voiced && partial >= 20.0f) {
            hz[0] = partial + F;
            hz[1] = std::fabs(partial - F);
            const float level = harmonicDb[h - 1];
            db[0] = db[1] = level > -89.9f ? level - 6.0206f + gainDb : kFloorDb;
            if (F0 > 20.0f)
                for (int s = 0; s < 2; ++s) {
                    const float ratio = hz[s] / F0;
                    harmonicity += 1.0f - std::min(2.0f * std::fabs(ratio - std::round(ratio)), 1.0f);
                }
        } else {
            hz[0] = hz[1] = 0.0f;
            db[0] = db[1] = kFloorDb;
        }
        out.ringModHarmonicDb[h - 1] = harmonicDb[h - 1];
    }
    out.ringModHarmonicity = voiced ? harmonicity / 16.0f : 0.0f;
    out.ringModInDb = 20.0f * std::log10(std::max(windowPeak, 1e-9f));
    return true;
}
