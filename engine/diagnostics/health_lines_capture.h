#pragma once
// Health report lines of a channel fed by a capture stream: what the stream
// delivered and lost, and how the capture device's sample clock behaved.
#include <cstdint>
#include <string>

#include "engine/diagnostics/health_readings.h"

struct CaptureWindow : CaptureCounts {
    uint32_t channel = 0;
    bool drainCapture = false;
    bool deviceClock = false;
    bool drainedOrLoopback = false;
    bool nonLoopbackCapture = false;
    bool asioInput = false;
    uint64_t discontinuityPackets = 0;
    bool asioPairMeasured = false;
};

struct CaptureClockWindow : CaptureClockCounts {
    uint32_t channel = 0;
    double nominalRate = 48000.0;
};

std::string healthLineCapture(const CaptureWindow& w);
std::string healthLineCaptureClock(const CaptureClockWindow& w);
