#pragma once
// The text of one engine event record, and the lines the reader adds around
// them. The level thread is the only caller: real-time threads record numbers,
// this turns them into console lines.
#include <cstdint>
#include <string>

#include "engine/base/engine_event.h"

// Whose records a log holds; with an index it selects the line prefix.
enum EventSide : uint8_t {
    kEventSideCapture = 0,
    kEventSideRender = 1,
    kEventSideAsio = 2,
    kEventSideEngine = 3,
};

struct EventLine {
    uint64_t sequence = 0;  // orders lines across logs; not printed
    bool notable = false;   // failures go to standard error
    std::string text;       // without a line end
};

std::string eventLinePrefix(uint8_t side, int32_t index);
std::string droppedEventsText(uint8_t side, int32_t index, uint64_t n);
std::string missedSnapshotsText(uint8_t side, int32_t index, uint64_t n, const std::string& word);
// Low 32 bits in lower-case hexadecimal, no leading zeros, no "0x".
std::string hexText(uint64_t value);
// " native=<rate>Hz/<bits>bit/<channels>ch" from args k..k+2, or "" when args[k] is 0.
std::string nativeFormatText(const EngineEvent& record, int k);
bool isNotableEventCode(uint16_t code);
// Empty for code 0 and codes above 66.
std::string formatEngineEvent(const EngineEvent& record, uint8_t side, int32_t index);
