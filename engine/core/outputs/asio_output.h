#pragma once
// A hardware output bound to an ASIO output pair: its routes' sends, volume,
// mute ramp, soft clip and cue go into the master's two output rings, which
// the driver's next buffer switches play. Real-time: no allocation, no lock.
#include <cstdint>

struct MixRecords;
struct RenderStreamState;
struct SendPass;

void writeAsioOutput(const MixRecords& records, uint32_t output, RenderStreamState& record, const SendPass& sends,
                     float muteStart, float muteEnd) noexcept;
