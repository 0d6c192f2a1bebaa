#include "engine/devices/capture_drift_servo.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kErrorGain = 0.05;
constexpr double kLimit = 0.003;
constexpr double kSmoothing = 0.1;
constexpr double kTimeConstantFrames = 4800.0;
// How fast a start's offset from the target is walked off: 0.01% of the
// frames that pass. The backlog follows the walk, so the pitch is off by as
// much while it lasts: well inside what a tuner reads as out of tune.
constexpr double kStartSlew = 0.0001;
constexpr uint32_t kStartWindowFrames = 4800;
}  // namespace

double CaptureDriftServo::update(double backlogFrames, uint32_t stagedFrames, uint32_t setpointPeriodFrames,
                                 uint32_t deviceBlock, bool hasReader, bool catchingUp) {
    const double wanted = driftBacklogTarget(setpointPeriodFrames, deviceBlock);
    target = static_cast<float>(wanted);
    if (!hasReader || catchingUp) {
        smoothingSeeded = false;
        ppm = 0.0f;
        backlogError = 0.0f;
        return state;
    }
    const double backlog = std::max(backlogFrames, 0.0);
    if (!startLatched) {
        // Packets land beside the pass boundaries, so one reading is off by
        // up to a packet: the start's offset is the mean of its first 100 ms,
        // during which the ratio holds where it was seeded.
        startSum += backlog;
        startCount += 1;
        startFrames += stagedFrames;
        if (startFrames < kStartWindowFrames) {
            ppm = static_cast<float>((state - 1.0) * -1000000.0);
            return state;
        }
        startLatched = true;
        startOffset = std::clamp(startSum / startCount - wanted, -0.1 * wanted, 0.1 * wanted);
    }
    const double slew = kStartSlew * static_cast<double>(stagedFrames);
    startOffset = startOffset > 0.0 ? std::max(startOffset - slew, 0.0) : std::min(startOffset + slew, 0.0);
    const double aim = wanted + startOffset;
    smoothedBacklog = smoothingSeeded ? static_cast<float>(kSmoothing * backlog + (1.0 - kSmoothing) * smoothedBacklog)
                                      : static_cast<float>(backlog);
    smoothingSeeded = true;
    const double alpha = 1.0 - std::exp(-static_cast<double>(stagedFrames) / kTimeConstantFrames);
    const double error =
        std::clamp(kErrorGain * (smoothedBacklog - aim) / std::max(2.0 * wanted, 1.0), -kLimit, kLimit);
    // The error steers around the device's measured rate, so a device that
    // runs off its nominal rate holds its backlog at the aim with no error
    // left standing, rather than relaxing to 1.0 and drifting back.
    state += (baseRate * (1.0 + error) - state) * alpha;
    state = std::clamp(state, 1.0 - kLimit, 1.0 + kLimit);
    ppm = static_cast<float>((state - 1.0) * -1000000.0);
    backlogError = static_cast<float>(smoothedBacklog - wanted);
    return state;
}

void CaptureDriftServo::seedRate(double ratio) {
    if (rateSeeded || !(ratio > 0.0)) return;
    rateSeeded = true;
    state = std::clamp(ratio, 1.0 - kLimit, 1.0 + kLimit);
    baseRate = state;
}

void CaptureDriftServo::reset() {
    rateSeeded = false;
    baseRate = 1.0;
    startLatched = false;
    startOffset = 0.0;
    startSum = 0.0;
    startCount = 0;
    startFrames = 0;
    state = 1.0;
    smoothedBacklog = 0.0f;
    smoothingSeeded = false;
    ppm = backlogError = 0.0f;
}
