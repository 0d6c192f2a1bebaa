#pragma once
// The saturator's four waveshaping curves, plain and through the 4x
// oversampler. Each curve has its value at the bias subtracted, so silence
// stays silent whatever the bias. Real-time.
#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/oversampling_fir.h"

struct SaturatorCurveParams {
    int curveType;
    float driveGain;
    float bias;
};

inline float saturatorCurve(float x, int curveType, float driveGain, float bias) {
    const float u = x * driveGain + bias;
    auto clamp1 = [](float v) { return std::clamp(v, -1.0f, 1.0f); };
    auto cubic = [](float v) { return 1.5f * (v - v * v * v * 0.33333334f); };
    switch (curveType) {
        case 1: return std::tanh(u + 0.5f) - std::tanh(bias + 0.5f);  // asymmetric
        case 2: return cubic(clamp1(u)) - cubic(clamp1(bias));
        case 3: return clamp1(u) - clamp1(bias);
        default: return std::tanh(u) - std::tanh(bias);
    }
}

inline float saturateOversampled(OversamplerState& state, float x, const SaturatorCurveParams& p) {
    return oversampleStep(state, x, [&p](float a, int) { return saturatorCurve(a, p.curveType, p.driveGain, p.bias); });
}
