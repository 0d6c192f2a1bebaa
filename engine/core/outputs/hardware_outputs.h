#pragma once
// The hardware outputs of a pass: every output with a bound render stream
// gets its routes' sends, volume, mute ramp and soft clip, and what fits goes
// to the device; the output's latency estimates follow each write. Binding a
// new stream restarts the routes that had not read yet from a reset switch.
#include <cstdint>

struct MixThreadState;
struct MixRecords;
struct PassClock;
struct RenderStreamState;

// Mix thread, at the pass head: `record` becomes output o's (null unbinds).
void bindOutputStream(MixThreadState& mix, uint32_t output, RenderStreamState* record) noexcept;

// The level the mute or talk cue plays at on hardware output o: what the cued
// channel's audio would reach there (0 for no cue or an output beyond six).
float cueLevel(const MixThreadState& e, uint32_t o) noexcept;

// Mix thread: moves the hardware outputs' mute ramps and writes every output
// with a bound render stream. Real-time: no allocation.
void writeHardwareOutputs(const MixRecords& records, const PassClock& pass) noexcept;
