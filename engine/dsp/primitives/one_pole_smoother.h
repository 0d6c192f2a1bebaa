#pragma once
// The glide of a parameter change: once per sample the owner moves current
// toward target by coeff of the remaining distance.
#include <cmath>

// The per-sample step of a one-pole glide or follower that covers 1 - 1/e of
// the distance in `seconds`; without a usable rate it follows at once.
inline float onePoleCoefficient(float seconds, float sampleRate) {
    return sampleRate > 0.0f ? 1.0f - std::exp(-1.0f / (seconds * sampleRate)) : 1.0f;
}

struct OnePoleSmoother {
    float current = 0.0f;
    float target = 0.0f;
    float coeff = 1.0f;

    float next() { return current += (target - current) * coeff; }
    // True once next() can no longer move current: a block may then read
    // current as a constant and skip the per-sample glide.
    bool settled() const { return current + (target - current) * coeff == current; }
};

// Sets coeff for a time constant in ms (below 0.1 ms counts as 0.1 ms). Without
// a usable rate the smoother follows its target at once. current and target
// are left alone.
void setSmootherTime(OnePoleSmoother& smoother, float timeMs, float sampleRate);
