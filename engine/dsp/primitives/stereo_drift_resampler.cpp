/*
 * Appends input behind the carried frames in one buffer, reads it at a fractional phase through a
 * four-point cubic, then slides the unread tail to the front. reserve must come before process,
 * which takes only as many frames as the buffer has room for.
 */
#include "engine/dsp/primitives/stereo_drift_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Gives x0 at t = 0 and x1 at t = 1, so neighbouring segments meet.
float cubic(float xm1, float x0, float x1, float x2, float t) {
    return x0 + 0.5f * t * (x1 - xm1 + t * (2.0f * xm1 - 5.0f * x0 + 4.0f * x1 - x2 + t * (3.0f * (x0 - x1) + x2 - xm1)));
}

}  // namespace

void StereoDriftResampler::reserve(uint32_t maxInputFrames) {
    work.assign((static_cast<size_t>(maxInputFrames) + kCarryFrames) * 2, 0.0f);
    reset();
}

void StereoDriftResampler::reset() {
    frames = 0;
    phase = 1.0;
    isPrimed = false;
}

uint32_t StereoDriftResampler::process(const float* in, uint32_t n, double ratio, float* out, uint32_t maxOut) {
    const uint32_t room = static_cast<uint32_t>(work.size() / 2) - frames;
    n = std::min(n, room);
    std::memcpy(work.data() + static_cast<size_t>(frames) * 2, in, static_cast<size_t>(n) * 2 * sizeof(float));
    frames += n;
    if (!isPrimed && frames < 3) return 0;
    isPrimed = true;
    uint32_t produced = 0;
    while (produced < maxOut) {
        const auto i = static_cast<uint32_t>(phase);
        // The cubic reads frames i - 1 to i + 2, so at phase 1.0 the first output needs four
        // frames.
        if (i + 2 >= frames) break;
        const float t = static_cast<float>(phase - i);
        const float* f = work.data() + static_cast<size_t>(i - 1) * 2;
        out[produced * 2] = cubic(f[0], f[2], f[4], f[6], t);
        out[produced * 2 + 1] = cubic(f[1], f[3], f[5], f[7], t);
        ++produced;
        phase += ratio;
    }
    // Keep the frames the next output still needs (one before its position).
    const uint32_t first = std::min(static_cast<uint32_t>(phase) - 1, frames);
    std::memmove(work.data(), work.data() + static_cast<size_t>(first) * 2,
                 static_cast<size_t>(frames - first) * 2 * sizeof(float));
    frames -= first;
    // With 7 frames and phase 5.3, 4 are dropped, leaving 3 frames and phase 1.3.
    phase -= first;
    return produced;
}
