#include "engine/dsp/colour/bitcrush_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/float_lanes.h"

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
    // A rate raised in the middle of a hold leaves the counter past the new,
    // shorter hold, where the run below would turn negative and walk off the
    // front of the buffer: that hold is over, and the next frame is captured.
    if (holdCounter >= hold) holdCounter = 0;
    // A run of frames at a time: a capture where the hold begins, then the
    // same crushed values mixed into every frame until it ends.
    for (int i = 0; i < frames;) {
        if (holdCounter == 0) {
            const float* frame = buf + size_t(i) * size_t(channels);
            for (int c = 0; c < n; ++c) {
                held[c] = frame[c];
                crushed[c] = roundHalfAway(frame[c] * q) * inverse;
            }
        }
        const int run = std::min(frames - i, hold - holdCounter);
        const float wetL = crushed[0] * wet, wetR = crushed[1] * wet;
        if (n == 2 && channels == 2) {
            // Two stereo frames per vector: the same sum per sample as below.
            float* pair = buf + size_t(i) * 2;
            const FloatLanes wetLanes = {wetL, wetR, wetL, wetR};
            int k = 0;
            for (; k + 2 <= run; k += 2) {
                FloatLanes v;
                std::memcpy(&v, pair + 2 * k, sizeof v);
                v = wetLanes + dry * v;
                std::memcpy(pair + 2 * k, &v, sizeof v);
            }
            for (; k < run; ++k) {
                pair[2 * k] = wetL + dry * pair[2 * k];
                pair[2 * k + 1] = wetR + dry * pair[2 * k + 1];
            }
        } else {
            for (int k = 0; k < run; ++k) {
                float* frame = buf + size_t(i + k) * size_t(channels);
                frame[0] = wetL + dry * frame[0];
                if (n == 2) frame[1] = wetR + dry * frame[1];
            }
        }
        i += run;
        holdCounter += run;
        if (holdCounter >= hold) holdCounter = 0;
    }
}
