/*
 * Converts a glide time in milliseconds into the smoother's per-sample step.
 */
#include "engine/dsp/primitives/one_pole_smoother.h"

#include <cmath>

void setSmootherTime(OnePoleSmoother& smoother, float timeMs, float sampleRate) {
    if (!(sampleRate > 0.0f)) {  // also catches NaN
        smoother.coeff = 1.0f;
        return;
    }
    const float t = (timeMs > 0.1f) ? timeMs : 0.1f;  // NaN time -> 0.1 ms too
    // 10 ms at 48000 Hz gives 1 - exp(-1/480), about 0.0021 per sample.
    smoother.coeff = onePoleCoefficient(t * 0.001f, sampleRate);
}
