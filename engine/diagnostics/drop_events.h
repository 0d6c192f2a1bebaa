#pragma once
// Turns the drop watch's report lists into at most one console line and one
// `audio_drop` event a second, and keeps the last 32 events for replay.
// Level thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/diagnostics/drop_watch_state.h"

// The new event with the next seq; the oldest goes when more than 32 are kept.
const AudioDropEvent& appendDropEvent(DropWatchState& state, uint64_t engineStartUtcMs, uint64_t atUtcMs,
                                      std::vector<DropSite> sites);
// The `audio_drop` text: compact, keys in a fixed order.
std::string audioDropJson(const AudioDropEvent& event);
// "audio drop: seq=N ..." with the held-back sites after "; held back: ".
std::string audioDropConsoleLine(uint64_t seq, const std::vector<DropEntry>& report,
                                 const std::vector<DropEntry>& heldBack);

struct HeldBackReport {
    bool reported = false;
    std::string line;
    std::optional<AudioDropEvent> event;
};
// At most once every 1000 ms: empties both lists into one line and, when
// something audible waits, one event.
HeldBackReport reportHeldBackDrops(DropWatchState& state, int64_t nowMs, uint64_t utcMs, uint64_t engineStartUtcMs);
