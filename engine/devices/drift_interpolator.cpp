/*
 * Resamples stereo audio by sliding a fractional phase across a four-frame history kept for each
 * side. Each output advances the phase by the step, and each whole unit of phase shifts one input
 * frame in. Phase and history carry over, so the caller must offer unconsumed input again.
 */
#include "engine/devices/drift_interpolator.h"

#include <cstddef>

namespace {

// Catmull-Rom cubic: t = 0 gives p[1] and t = 1 gives p[2], so the curve stays continuous when the
// history shifts by a frame.
float spline(const float* p, float t) noexcept {
    return p[1] + (t / 2.0f) * (p[2] - p[0] +
                                t * (2.0f * p[0] - 5.0f * p[1] + 4.0f * p[2] - p[3] +
                                     t * (3.0f * (p[1] - p[2]) + p[3] - p[0])));
}

void shiftIn(float* history, const float* frame) noexcept {
    for (int i = 0; i < 3; ++i) {
        history[i] = history[i + 1];
        history[4 + i] = history[4 + i + 1];
    }
    history[3] = frame[0];
    history[7] = frame[1];
}

}  // namespace

uint32_t driftInterpolate(DriftInterpolator& s, const float* input, int32_t inputFrames, float* output,
                          int32_t outputCapacity, double step, uint32_t& produced) noexcept {
    const uint32_t frames = inputFrames > 0 ? uint32_t(inputFrames) : 0;
    const uint32_t capacity = outputCapacity > 0 ? uint32_t(outputCapacity) : 0;
    produced = 0;
    if (s.primed) {
        s.inputIndex = 0;
    } else {
        // Nothing is consumed here, so the caller must keep these frames and offer them again with
        // more.
        if (frames < 3) return 0;
        // The first frame is repeated so the very first output is that frame.
        const float l[4] = {input[0], input[0], input[2], input[4]};
        const float r[4] = {input[1], input[1], input[3], input[5]};
        for (int i = 0; i < 4; ++i) {
            s.history[i] = l[i];
            s.history[4 + i] = r[i];
        }
        s.inputIndex = 3;
        s.primed = true;
    }
    // A phase the previous call left at or past 1 waits for this call's input.
    while (s.phase >= 1.0) {
        if (s.inputIndex >= frames) return s.inputIndex;
        s.phase -= 1.0;
        shiftIn(s.history, input + 2 * size_t(s.inputIndex));
        s.inputIndex += 1;
    }
    while (produced < capacity) {
        const float t = float(s.phase);
        output[2 * size_t(produced)] = spline(s.history, t);
        output[2 * size_t(produced) + 1] = spline(s.history + 4, t);
        ++produced;
        // With step 1.25 from phase 0, the phase becomes 1.25, one frame shifts in, and the next
        // output is taken at 0.25.
        s.phase += step;
        while (s.phase >= 1.0) {
            if (s.inputIndex >= frames) return s.inputIndex;
            s.phase -= 1.0;
            shiftIn(s.history, input + 2 * size_t(s.inputIndex));
            s.inputIndex += 1;
        }
    }
    return s.inputIndex;
}

void resetDriftInterpolator(DriftInterpolator& s) noexcept {
    for (float& v : s.history) v = 0.0f;
    s.phase = 0.0;
    s.primed = false;
}
