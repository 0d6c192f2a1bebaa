/*
 * Filters up to two channels in place through a pair of linear predictors refitted at every hop.
 * process() walks the block sample by sample: at a hop start analyzeFrame() derives new
 * coefficients for each channel from its ring, and filterSample() then glides from the previous
 * set to them. Both channels share one ring position and one hop counter, so these advance only
 * after each processed channel has stored its sample.
 */
#include "engine/dsp/pitch/formant_shifter_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/levinson_durbin.h"

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr float kMaxOutput = 16.0f;
// No length may exceed 1024, the size of the window, frame and ring arrays.
constexpr int kFrameLengths[3] = {512, 768, 1024};
constexpr int kOrders[3] = {14, 20, 28};
}  // namespace

FormantShifterNode::FormantShifterNode(uint32_t id) : DspNode(id) {
    for (int k = 0; k <= kMaxOrder; ++k) {
        lag[size_t(k)] = std::pow(0.998, k);
        for (int b = 0; b < kBins; ++b) {
            const double w = double(k) * double(b) * kPi / 128.0;
            cosTable[size_t(k)][size_t(b)] = float(std::cos(w));
            sinTable[size_t(k)][size_t(b)] = float(std::sin(w));
        }
    }
    setQuality(0);
}

void FormantShifterNode::setQuality(int q) {
    frameLength_ = kFrameLengths[std::clamp(q, 0, 2)];
    for (int i = 0; i < frameLength_; ++i)
        window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * kPi * i / double(frameLength_ - 1)));
}

void FormantShifterNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        // 12 semitones give 2 and -12 give 0.5; only the target is set, so the shift glides there.
        case kFormant: ratio.target = std::exp2(v / 12.0f); break;
        case kMix: mix = percentToUnit(v); break;
        case kQuality: setQuality(choiceValue(v)); break;
        case kOrder: order_ = kOrders[std::clamp(choiceValue(v), 0, 2)]; break;
        default: break;
    }
}

void FormantShifterNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != smootherRate) {
        smootherRate = sr;
        setSmootherTime(ratio, 20.0f, float(sr));
    }
    const int n = std::min(channels, 2);
    const int p = order_;
    for (int i = 0; i < frames; ++i) {
        // The frame ends just before the current sample, so the analysis adds no delay.
        if (hopCounter == 0)
            for (int c = 0; c < n; ++c) analyzeFrame(c, p, frameLength_, ratio.current);
        // t runs from 0 to 255/256; the next hop starts at t = 0 from the set reached here, so the
        // glide carries on without a step.
        const float t = float(hopCounter) / float(kHop);
        ratio.next();
        for (int c = 0; c < n; ++c) {
            float& sample = buf[size_t(i) * size_t(channels) + size_t(c)];
            float x = sample;
            // A non-finite input would stay in the filter histories and the
            // analysis ring and silence the channel for a whole frame.
            if (!std::isfinite(x)) {
                x = 0.0f;
                ++rejectedSamples;
            }
            Channel& ch = channels_[size_t(c)];
            const float y = filterSample(ch, x, t, p);
            ch.ring[size_t(ringPos)] = x;
            sample = (1.0f - mix) * x + mix * y;
        }
        ringPos = (ringPos + 1) & (kRingSize - 1);
        hopCounter = (hopCounter + 1) & (kHop - 1);
    }
}

// Whitens x into the residual e with the a coefficients, then feeds e, times the gain, into the
// recursive b filter. Slot j of a history holds the sample j steps back; slot 0 is unused.
float FormantShifterNode::filterSample(Channel& ch, float x, float t, int p) {
    float e = x;
    float y = 0.0f;
    for (int j = 1; j <= p; ++j) {
        const size_t k = size_t(j);
        e -= (ch.aPrev[k] + (ch.aCur[k] - ch.aPrev[k]) * t) * ch.xh[k];
        y += (ch.bPrev[k] + (ch.bCur[k] - ch.bPrev[k]) * t) * ch.yh[k];
    }
    y += (ch.gPrev + (ch.gCur - ch.gPrev) * t) * e;
    y += 1e-20f;
    // The zero also goes into yh below, so a runaway value is not fed back.
    if (!std::isfinite(y) || std::fabs(y) > kMaxOutput) {
        y = 0.0f;
        ++rejectedSamples;
    }
    for (int j = p; j >= 2; --j) {
        ch.xh[size_t(j)] = ch.xh[size_t(j - 1)];
        ch.yh[size_t(j)] = ch.yh[size_t(j - 1)];
    }
    ch.xh[1] = x;
    ch.yh[1] = y;
    return y;
}

void FormantShifterNode::analyzeFrame(int c, int p, int n, float r) {
    Channel& ch = channels_[size_t(c)];
    // Comes before the early returns, so that they too glide from the last target.
    ch.aPrev = ch.aCur;
    ch.bPrev = ch.bCur;
    ch.gPrev = ch.gCur;

    int zeroCrossings = 0;
    float before = 0.0f;
    for (int i = 0; i < n; ++i) {
        // Adding kRingSize keeps the index from going negative: ringPos 256 with n = 512 starts at
        // 768.
        const float s = ch.ring[size_t((ringPos - n + i + kRingSize) & (kRingSize - 1))];
        frame[size_t(i)] = s * window[size_t(i)];
        if (i >= 1 && (s >= 0.0f) != (before >= 0.0f)) ++zeroCrossings;
        before = s;
    }
    for (int k = 0; k <= p; ++k) {
        double sum = 0.0;
        for (int i = k; i < n; ++i) sum += double(frame[size_t(i)]) * double(frame[size_t(i - k)]);
        autocorr[size_t(k)] = sum;
    }
    auto passThrough = [&] {
        std::fill(ch.aCur.begin(), ch.aCur.end(), 0.0f);
        std::fill(ch.bCur.begin(), ch.bCur.end(), 0.0f);
        ch.gCur = 1.0f;
    };
    // Too little energy for a fit: zero coefficients and unit gain let the input through.
    if (autocorr[0] < 1e-9) {
        passThrough();
        return;
    }
    // Raising lag 0 and tapering the other lags smooths sharp spectral peaks, which keeps the
    // recursion well conditioned.
    autocorr[0] *= 1.0001;
    for (int k = 1; k <= p; ++k) autocorr[size_t(k)] *= lag[size_t(k)];
    float unusedGain = 0.0f;
    // Entries above the order stay 0, so a later rise in order filters the same way.
    std::fill(ch.aCur.begin(), ch.aCur.end(), 0.0f);
    std::fill(ch.bCur.begin(), ch.bCur.end(), 0.0f);
    levinsonDurbin(autocorr.data(), p, ch.aCur.data(), unusedGain);

    for (int b = 0; b < kBins; ++b) {
        float re = 1.0f, im = 0.0f;
        for (int j = 1; j <= p; ++j) {
            // Real and imaginary parts of 1 minus the sum of a[j] e^(-ijw); the envelope is the
            // inverse of its squared magnitude, hence a power.
            re -= ch.aCur[size_t(j)] * cosTable[size_t(j)][size_t(b)];
            im += ch.aCur[size_t(j)] * sinTable[size_t(j)][size_t(b)];
        }
        envelope[size_t(b)] = 1.0f / std::max(re * re + im * im, 1e-9f);
    }

    const float zcr = float(zeroCrossings) / float(n);
    // Zero-crossing rates up to 0.12 get the full shift, 0.3 and above none: r = 2 with a rate of
    // 0.21 gives rho 1.5.
    const float rho = (r - 1.0f) * std::clamp((0.3f - zcr) / 0.18f, 0.0f, 1.0f) + 1.0f;
    const float scale = rho > 0.001f ? 1.0f / rho : 1000.0f;
    for (int b = 0; b < kBins; ++b) {
        // Looks up the source bin: with rho 2, bin 100 reads bin 50, so a peak moves up from 50 to
        // 100. Positions past 128 repeat the last bin.
        const float u = std::clamp(float(b) * scale, 0.0f, 128.0f);
        const int i0 = int(u);
        const int i1 = std::min(i0 + 1, 128);
        warped[size_t(b)] = envelope[size_t(i0)] + (envelope[size_t(i1)] - envelope[size_t(i0)]) * (u - float(i0));
    }

    double sumEnvelope = 0.0, sumWarped = 0.0;
    for (int k = 0; k <= p; ++k) {
        double sum = 0.0;
        for (int b = 0; b < kBins; ++b) {
            // This cosine sum turns the power envelope back into an autocorrelation; the end bins
            // count half because they have no mirror image.
            const double edge = (b == 0 || b == 128) ? 0.5 : 1.0;
            sum += edge * double(warped[size_t(b)]) * double(cosTable[size_t(k)][size_t(b)]);
            if (k == 0) {
                sumEnvelope += edge * double(envelope[size_t(b)]);
                sumWarped += edge * double(warped[size_t(b)]);
            }
        }
        warpedAutocorr[size_t(k)] = sum / 128.0;
    }
    // Negated so that a NaN takes this branch too.
    if (!(warpedAutocorr[0] >= 1e-12)) {
        std::fill(ch.bCur.begin(), ch.bCur.end(), 0.0f);
        ch.gCur = 1.0f;
        return;
    }
    warpedAutocorr[0] *= 1.0001;
    for (int k = 1; k <= p; ++k) warpedAutocorr[size_t(k)] *= lag[size_t(k)];
    levinsonDurbin(warpedAutocorr.data(), p, ch.bCur.data(), unusedGain);
    // The sums are powers, so the root gives an amplitude gain: 200 against 50 yields 2.
    const double gain = sumWarped > 1e-12 ? std::sqrt(sumEnvelope / sumWarped) : 1.0;
    ch.gCur = float(std::clamp(gain, 0.1, 10.0));
}
