#pragma once
// Keeps a resampled capture's backlog near its target: the ratio by which the
// input is stretched follows the smoothed backlog error, slowly and within
// 3000 ppm, so a device clock that runs fast or slow is absorbed without steps.
#include <algorithm>
#include <cstdint>

// The unread backlog a resampled capture is held at: two device periods, so
// that a period's packet arriving late still finds one waiting, or one and a
// half mix blocks when those are longer, so that a pass never runs dry.
inline double driftBacklogTarget(uint32_t setpointPeriodFrames, uint32_t block) noexcept {
    return std::max(2.0 * setpointPeriodFrames, 1.5 * block);
}

struct CaptureDriftServo {
    double state = 1.0;         // the controller's ratio
    float smoothedBacklog = 0.0f;
    bool smoothingSeeded = false;
    // Readouts for reports.
    float ppm = 0.0f;
    float backlogError = 0.0f;
    float target = 0.0f;

    // backlogFrames: backlog frames the furthest route has not read yet;
    // hasReader: some live route reads the channel; catchingUp: after a clock
    // skip, while the stream has not delivered since. Returns the ratio.
    double update(double backlogFrames, uint32_t stagedFrames, uint32_t setpointPeriodFrames, uint32_t deviceBlock,
                  bool hasReader, bool catchingUp);
    // A new stream starts at the rate its device was measured to run at
    // (device frames per 48000 mix frames), so it plays at its true rate
    // from the start instead of creeping there from 1.0. Once per stream.
    void seedRate(double ratio);
    void reset();

    bool rateSeeded = false;
    double baseRate = 1.0;  // the seeded rate the servo steers around
};
