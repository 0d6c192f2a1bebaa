#pragma once
// Meters' peak followers (a rise replaces the envelope, a fall decays it by
// `fall` per sample) taken over a whole run of magnitudes at once, for meters
// read only between blocks. Each step is v -> max(fall v + (1 - fall) m, m),
// and a run of such steps is again one map v -> max(A v + B, M), so four
// stretches of each run are followed side by side and joined at the end:
// no long chain of dependent steps per sample. Within 2e-6 (relative) of the
// envelopes followed sample by sample. Real-time.
#include "engine/dsp/primitives/float_lanes.h"

// The N envelopes after `count` magnitudes each (finite and >= 0).
template <int N>
inline void followPeakRuns(float (&envelopes)[N], const float* const (&magnitudes)[N], int count, float fall) {
    const int stretch = count / 4;
    // Each lane's map: A = fall^n (the same in every lane), B the stretch
    // followed from 0 without rises, M the stretch followed from 0 as the
    // meter would. The N meters' chains run side by side.
    FloatLanes b[N], m[N];
    for (int e = 0; e < N; ++e) b[e] = m[e] = FloatLanes{0.0f, 0.0f, 0.0f, 0.0f};
    float a = 1.0f;
    for (int i = 0; i < stretch; ++i) {
        for (int e = 0; e < N; ++e) {
            const float* at = magnitudes[e] + i;
            const FloatLanes x = {at[0], at[stretch], at[2 * stretch], at[3 * stretch]};
            b[e] = x + (b[e] - x) * fall;
            const FloatLanes decayed = x + (m[e] - x) * fall;
            m[e] = x > m[e] ? x : decayed;
        }
        a *= fall;
    }
    for (int e = 0; e < N; ++e) {
        float v = envelopes[e];
        for (int lane = 0; lane < 4; ++lane) {
            const float joined = a * v + b[e][lane];
            v = joined > m[e][lane] ? joined : m[e][lane];
        }
        for (int i = 4 * stretch; i < count; ++i) {
            const float x = magnitudes[e][i];
            v = x > v ? x : x + (v - x) * fall;
        }
        envelopes[e] = v;
    }
}
