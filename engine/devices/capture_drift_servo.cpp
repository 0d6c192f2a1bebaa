/*
 * Steers a resampling ratio so that the unread backlog settles at a target. seedRate may set the
 * starting and centre ratio once; each update then smooths the backlog, turns its distance from
 * the target into a small limited correction and moves the ratio part of the way there. reset
 * returns to 1.0 and allows a new seed.
 */
#include "engine/devices/capture_drift_servo.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kErrorGain = 0.05;
constexpr double kLimit = 0.003;
constexpr double kSmoothing = 0.1;
constexpr double kTimeConstantFrames = 4800.0;
}  // namespace

double CaptureDriftServo::update(double backlogFrames, uint32_t stagedFrames, uint32_t setpointPeriodFrames,
                                 uint32_t deviceBlock, bool hasReader, bool catchingUp) {
    const double wanted = driftBacklogTarget(setpointPeriodFrames, deviceBlock);
    target = static_cast<float>(wanted);
    // With no meaningful backlog to measure, the ratio is held; clearing the seed flag makes the
    // next measurement start afresh instead of blending with an old one.
    if (!hasReader || catchingUp) {
        smoothingSeeded = false;
        ppm = 0.0f;
        backlogError = 0.0f;
        return state;
    }
    const double backlog = std::max(backlogFrames, 0.0);
    smoothedBacklog = smoothingSeeded ? static_cast<float>(kSmoothing * backlog + (1.0 - kSmoothing) * smoothedBacklog)
                                      : static_cast<float>(backlog);
    smoothingSeeded = true;
    // The step grows with the audio staged: 480 frames move the ratio about 9.5% of the way, 4800
    // about 63%.
    const double alpha = 1.0 - std::exp(-static_cast<double>(stagedFrames) / kTimeConstantFrames);
    // With a target of 960 and a smoothed backlog of 1056, the error is 0.05 * 96 / 1920 = 0.0025;
    // the divisor of at least 1 covers a zero target.
    const double error =
        std::clamp(kErrorGain * (smoothedBacklog - wanted) / std::max(2.0 * wanted, 1.0), -kLimit, kLimit);
    // The error steers around the device's measured rate, so a device that
    // runs off its nominal rate holds its backlog at the target with no error
    // left standing, rather than relaxing to 1.0 and drifting back.
    state += (baseRate * (1.0 + error) - state) * alpha;
    // Base rate and error can add up past the limit, as 1.002 with an error of 0.003 does, so the
    // ratio is limited again.
    state = std::clamp(state, 1.0 - kLimit, 1.0 + kLimit);
    ppm = static_cast<float>((state - 1.0) * -1000000.0);
    backlogError = static_cast<float>(smoothedBacklog - wanted);
    return state;
}

void CaptureDriftServo::seedRate(double ratio) {
    // Written as a negation so that NaN is refused along with zero and negative ratios.
    if (rateSeeded || !(ratio > 0.0)) return;
    rateSeeded = true;
    state = std::clamp(ratio, 1.0 - kLimit, 1.0 + kLimit);
    baseRate = state;
}

void CaptureDriftServo::reset() {
    rateSeeded = false;
    baseRate = 1.0;
    state = 1.0;
    smoothedBacklog = 0.0f;
    smoothingSeeded = false;
    ppm = backlogError = 0.0f;
}
