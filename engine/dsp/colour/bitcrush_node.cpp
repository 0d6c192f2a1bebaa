#include "engine/dsp/colour/bitcrush_node.h"

#include <algorithm>
#include <cmath>

BitcrushNode::BitcrushNode(uint32_t id) : DspNode(id) {}

void BitcrushNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kBits: bits = std::clamp(choiceValue(v), 1, 16); break;
        case kRate: holdRate = std::max(v, 1.0f); break;
        case kMix: mix = percentToUnit(v); break;
        default: break;
    }
}

namespace {
// round(v) with halves away from zero, without a library call per sample.
float roundHalfAway(float v) {
    if (!(std::fabs(v) < 8388608.0f)) return v;  // from 2^23 up every float is whole (and NaN stays NaN)
    const float whole = float(int32_t(v));
    return std::fabs(v - whole) >= 0.5f ? whole + std::copysign(1.0f, v) : whole;
}
}  // namespace

void BitcrushNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    const float q = std::ldexp(1.0f, bits - 1);
    const float inverse = 1.0f / q;
    const int32_t hold = std::max<int32_t>(1, int32_t(std::lround(double(sr) / holdRate)));
    const int n = std::min(channels, 2);
    const float wet = mix, dry = 1.0f - mix;
    // The crushed value changes only when a sample is captured; Bits may have
    // changed since, so the held samples are crushed again here.
    float crushed[2] = {roundHalfAway(held[0] * q) * inverse, roundHalfAway(held[1] * q) * inverse};
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        for (int c = 0; c < n; ++c) {
            const float x = frame[c];
            if (holdCounter == 0) {
                held[c] = x;
                crushed[c] = roundHalfAway(x * q) * inverse;
            }
            frame[c] = crushed[c] * wet + dry * x;
        }
        if (++holdCounter >= hold) holdCounter = 0;
    }
}
