/*
 * Degrades up to two channels in place and blends the result with the dry input. process redesigns
 * the band edges when Lo, Hi or the rate changes, derives the crush, drive and noise amounts once
 * per block, and then runs each sample through filters, hold, quantiser and drive. Only Mix
 * glides; the filter memory, held value and noise generator persist per channel across blocks.
 */
#include "engine/dsp/colour/lo_fi_comms_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/xorshift32.h"

namespace {
constexpr float kButterworthQ = 0.70710677f;
constexpr float kMixMs = 15.0f;
}  // namespace

LoFiCommsNode::LoFiCommsNode(uint32_t id) : DspNode(id) {
    const uint32_t s = nodeSeed(id);
    // Different constants give the two channels different noise from the same node id.
    lanes[0].noise = nonZeroSeed(s ^ 0x77A1B3C5u, 0x12345u);
    lanes[1].noise = nonZeroSeed(s ^ 0xE996CA7Cu, 0x12345u);
}

void LoFiCommsNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kLo: lo = v; break;
        case kHi: hi = v; break;
        case kCrush: crush = percentToUnit(v); break;
        case kDrive: drive = percentToUnit(v); break;
        case kNoise: noise = percentToUnit(v); break;
        case kMix:
            // Exactly 0 is a hard off: the dry signal from the next sample on.
            if (v == 0.0f) mixSmoother.current = mixSmoother.target = 0.0f;
            else mixSmoother.target = percentToUnit(v);
            break;
        default: break;
    }
}

void LoFiCommsNode::design(int sr) {
    designedRate = sr, designedLo = lo, designedHi = hi;
    const float top = 0.45f * float(sr);
    designHighPassBiquad(highPass, std::clamp(lo, 20.0f, top), kButterworthQ, float(sr));
    // The low edge plus 50 Hz wins over a high edge set below it.
    const float f = std::clamp(std::max(lo + 50.0f, hi), 100.0f, top);
    designedLowPassHz = f;
    const float w = 2.0f * float(M_PI) * f / float(sr);
    // Dividing the sine by the root of 2 is the usual sin(w) / 2Q at Q 0.7071, so the low-pass has
    // the same Butterworth Q as the high-pass.
    const float cw = std::cos(w), alpha = std::sin(w) / std::sqrt(2.0f), a0 = 1.0f + alpha;
    lowPass.b0 = lowPass.b2 = (1.0f - cw) / 2.0f / a0;
    lowPass.b1 = (1.0f - cw) / a0;
    lowPass.a1 = -2.0f * cw / a0;
    lowPass.a2 = (1.0f - alpha) / a0;
    setSmootherTime(mixSmoother, kMixMs, float(sr));
}

void LoFiCommsNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != designedRate || lo != designedLo || hi != designedHi) design(sr);
    // Crush 0 holds each value for 1 sample, 35 % for 2 and 100 % for 15.
    const int32_t holdLength = 1 + int32_t(14.0f * crush * crush);
    // Falls from 65536 levels at Crush 0 to 32 at 100 %, where the step over the range -1 to 1 is
    // 0.0625.
    const float levels = std::exp2(16.0f - 11.0f * crush);
    const float step = 2.0f / levels;
    const float preGain = 1.0f + 7.0f * drive, makeUp = 1.0f / (1.0f + 1.5f * drive);
    const float noiseGain = noise * 0.15f;
    const int n = std::min(channels, 2);
    for (int i = 0; i < frames; ++i) {
        const float m = mixSmoother.next();
        float* frame = buf + size_t(i) * size_t(channels);
        for (int c = 0; c < n; ++c) {
            Channel& lane = lanes[c];
            const float x = frame[c];
            const float l = runBiquad(lowPass, lane.lowPass, runBiquad(highPass, lane.highPass, x));
            // The counter starts at 1, so the very first sample is captured. A new hold length
            // counts from the next capture, and the filters above still run on every sample to
            // keep their memory continuous.
            if (--lane.holdCounter < 1) {
                lane.holdCounter = holdLength;
                lane.held = std::round(l / step) * step;
            }
            // Full Drive multiplies by 8 before the tanh and by 0.4 after it. The curve runs on
            // the held value each sample, so a new Drive is heard even between captures.
            float y = std::tanh(preGain * lane.held) * makeUp;
            if (noiseGain > 0.0f) y += xorshiftNoise(lane.noise) * noiseGain;
            const float out = x + (y - x) * m;
            // A bad or runaway mix is replaced by the dry input and counted.
            if (!std::isfinite(out) || std::fabs(out) > 8.0f) {
                frame[c] = x;
                ++rejectedSamples;
            } else {
                frame[c] = out;
            }
        }
    }
}
