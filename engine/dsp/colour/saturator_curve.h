#pragma once
// The saturator's four waveshaping curves, plain and through the 4x
// oversampler. Each curve has its value at the bias subtracted, so silence
// stays silent whatever the bias. Real-time.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/fast_tanh.h"
#include "engine/dsp/primitives/float_lanes.h"
#include "engine/dsp/primitives/oversampling_fir.h"

struct SaturatorCurveParams {
    int curveType;
    float driveGain;
    float bias;
};

// The curve before its value at the bias is taken off.
inline float saturatorShape(float u, int curveType) {
    switch (curveType) {
        case 1: return fastTanh(u + 0.5f);  // asymmetric
        case 2: {
            const float v = std::clamp(u, -1.0f, 1.0f);
            return 1.5f * (v - v * v * v * 0.33333334f);  // cubic soft clip
        }
        case 3: return std::clamp(u, -1.0f, 1.0f);
        default: return fastTanh(u);
    }
}

inline float saturatorCurve(float x, int curveType, float driveGain, float bias) {
    return saturatorShape(x * driveGain + bias, curveType) - saturatorShape(bias, curveType);
}

// The same curve with its value at the bias worked out once by the caller,
// which changes only while the bias glides.
inline float saturatorCurve(float x, const SaturatorCurveParams& p, float offset) {
    return saturatorShape(x * p.driveGain + p.bias, p.curveType) - offset;
}

// The curve over a run of samples with fixed parameters, the single form's
// results bit for bit: the tanh curves eight (or four) at a time.
void saturatorCurveRun(const float* x, float* y, int count, const SaturatorCurveParams& p, float offset);

inline float saturateOversampled(OversamplerState& state, float x, const SaturatorCurveParams& p, float offset) {
    return oversampleStep(state, x, [&p, offset](float a, int) { return saturatorCurve(a, p, offset); });
}

inline float saturateOversampled(OversamplerState& state, float x, const SaturatorCurveParams& p) {
    return saturateOversampled(state, x, p, saturatorShape(p.bias, p.curveType));
}
