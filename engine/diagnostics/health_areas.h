#pragma once
// Which areas of the engine were in use during a health report's window: the
// level tick raises a flag whenever it sees a stream kind (or the ASIO host,
// or a persona stage); the report reads the flags and re-seeds them from the
// kinds of the moment, so a flag covers the whole window and its start.
#include <array>
#include <cstdint>

#include "engine/base/engine_shape.h"
#include "engine/diagnostics/health_readings.h"

struct ChannelAreas {
    bool capture = false;
    bool drainCapture = false;
    bool deviceClock = false;
    bool drainedOrLoopback = false;
    bool nonLoopbackCapture = false;
    bool asioInput = false;
    bool channel = false;
    bool busSource = false;
    bool persona = false;
    bool aiPersona = false;
};

struct StripAreas {
    bool strip = false;
    bool asioOutput = false;
};

struct HealthAreas {
    std::array<ChannelAreas, kEngineChannels> channels{};
    std::array<StripAreas, 6> strips{};
    bool asioHost = false;
};

// Raises the flags of every kind seen now; never clears one.
void markAreasFromKinds(HealthAreas& areas, const HealthKinds& kinds);
// After the capture lines: the capture-side flags follow the channel's kind now.
void reseedCaptureAreas(ChannelAreas& areas, uint32_t kind);
void reseedStripAreas(StripAreas& areas, uint32_t kind);
