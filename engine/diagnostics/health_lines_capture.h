#pragma once
// Health report lines of a channel fed by a capture stream: what the stream
// delivered and lost, and how the capture device's sample clock behaved.
#include <cstdint>
#include <string>

struct CaptureWindow {
    uint32_t channel = 0;
    uint32_t appendedMin = 0xFFFFFFFFu;
    uint32_t appendedMax = 0;
    bool drainCapture = false;
    bool deviceClock = false;
    bool drainedOrLoopback = false;
    bool nonLoopbackCapture = false;
    bool asioInput = false;
    uint32_t ringFillMax = 0;
    uint64_t overrunFrames = 0;
    uint64_t discontinuityPackets = 0;
    uint64_t reprimes = 0;
    uint64_t clippedSamples = 0;
    uint64_t examinedSamples = 0;
    uint64_t oversizePacketFrames = 0;
    uint32_t drainPriorityState = 0;  // 0 no drain thread, 1 joined the task, 2 fell back
    uint64_t asioRingDropFrames = 0;
    bool asioPairMeasured = false;
    uint64_t asioPairSkewFrames = 0;
    uint32_t asioPairOffsetMax = 0;
};

struct CaptureClockWindow {
    uint32_t channel = 0;
    double nominalRate = 48000.0;
    uint64_t packets = 0;
    uint64_t discontinuityPackets = 0;
    uint64_t gaps = 0;
    uint64_t overlaps = 0;
    uint64_t positionFrames = 0;
    uint64_t time100ns = 0;
};

std::string healthLineCapture(const CaptureWindow& w);
std::string healthLineCaptureClock(const CaptureClockWindow& w);
