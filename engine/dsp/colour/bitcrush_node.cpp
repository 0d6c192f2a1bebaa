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

void BitcrushNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    const float q = std::ldexp(1.0f, bits - 1);
    const float inverse = 1.0f / q;
    const int32_t hold = std::max<int32_t>(1, int32_t(std::lround(double(sr) / holdRate)));
    const int n = std::min(channels, 2);
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        for (int c = 0; c < n; ++c) {
            const float x = frame[c];
            if (holdCounter == 0) held[c] = x;
            // std::round takes halves away from zero, so one bit gives -1, 0 or 1.
            const float crushed = std::round(held[c] * q) * inverse;
            frame[c] = crushed * mix + (1.0f - mix) * x;
        }
        if (++holdCounter >= hold) holdCounter = 0;
    }
}
