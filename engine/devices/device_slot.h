#pragma once
// The device thread's record of one input channel or output: what was asked
// for, what is open, and the retry state of failing opens.
#include <cstdint>
#include <string>

#include "engine/devices/device_request.h"
#include "engine/devices/ring_plan.h"

struct DeviceSlot {
    DeviceRequest request;
    DeviceRequest applied;
    bool requested = false;
    bool appliedOpen = false;
    uint64_t lastAttemptMs = 0;
    uint32_t exclusiveFailures = 0;
    bool attempted = false;
    uint32_t failureCount = 0;
    bool gaveUpReported = false;
    bool reopenFailing = false;
    bool asio = false;
    uint32_t asioPair = 0;
    std::string openName;
    bool openExclusive = false;
    StreamPlan plan;
    uint32_t pullCapacity = 0;
    int32_t borrowedFrom = -1;
};

// Wait before the next open after a failure: one second, and longer while
// another application keeps the endpoint to itself (5, 10, then 30 s).
uint64_t retryDelayMs(uint32_t exclusiveFailures);
