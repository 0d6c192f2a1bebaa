#pragma once
// Each pass, before a WASAPI capture channel is pulled, its stream's counters
// are published into the engine's health counters on top of what the
// channel's earlier streams left, so a reopened device never makes a count
// go back. Mix thread only; no allocation.
#include <cstdint>

struct MixRecords;
struct StreamState;

void publishCaptureCounters(const MixRecords& records, uint32_t channel, const StreamState& stream) noexcept;
