#pragma once
// The ASIO host's block of driver-load events and its channel table; the host
// fills it, and the engine publishes whole copies of it for diagnostics.
#include <cstdint>

#include "engine/base/engine_event.h"

struct AsioChannelLine {
    char name[32];  // at most 31 characters and a terminator
    uint32_t sampleType;
    uint8_t isInput;
};

struct AsioHostLog {
    EngineEventLog<16> log;
    uint64_t channelTableSequence;  // seq of the event that described the table
    uint32_t channelTableCount;     // 0 to 512
    AsioChannelLine channels[512];
};
