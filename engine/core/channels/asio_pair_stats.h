#pragma once
// What the mix thread keeps of each channel's ASIO input pair: the samples it
// read and how many of them clipped, the frames the host's rings dropped
// (counted once, also across a restart of the host's counters), and how far
// the pair's two sides have drifted apart. Real-time: no allocation, no lock.
#include <cstdint>

class AsioEngine;
struct CaptureHealth;
struct StreamState;

struct AsioRingDropState {
    uint64_t lastLeft = 0;
    uint64_t lastRight = 0;
    int32_t generation = 0;  // the host's counter generation the two counts belong to
};

struct AsioPairStats {
    AsioRingDropState drops;
    int64_t pairOffset = 0;         // left minus right, in frames, since the ring generation began
    uint32_t offsetGeneration = 0;  // the host's ring generation the offset counts in
};

// What one pull took from a pair's two rings.
struct AsioPairRead {
    uint64_t framesLeft = 0;
    uint64_t framesRight = 0;
    uint64_t samples = 0;  // left plus right
    uint64_t clipped = 0;
    float rightPeak = 0.0f;  // the right ring's largest magnitude, 0 when the driver has no right channel
};

// The frames the rings dropped since the last look: each side's growth, or its
// whole count when the host restarted its counters (or the count went back);
// the left side's for a mono pair, the larger side's for a stereo one.
uint64_t asioRingDropDelta(AsioRingDropState& state, uint32_t generation, uint64_t overflowLeft,
                           uint64_t overflowRight, bool stereo) noexcept;

// One read of a stereo pair whose two sides the driver has.
void recordAsioPairRead(CaptureHealth& health, AsioPairStats& stats, uint32_t ringGeneration, uint64_t framesLeft,
                        uint64_t framesRight) noexcept;

// Whether the stream reads both sides of a pair the driver has (host readable only).
bool readsBothSides(const AsioEngine& host, const StreamState& stream) noexcept;

// A channel bound to the stream's pair counts from the host's present
// counts: what the pair's rings dropped or skewed before it read them is not
// the channel's. Host readable only.
void bindAsioPairStats(AsioPairStats& stats, const AsioEngine& host, const StreamState& stream) noexcept;

// After a pull of the stream's pair on a pass that may read the host.
void noteAsioPairPull(CaptureHealth& health, AsioPairStats& stats, const AsioEngine& host, const StreamState& stream,
                      const AsioPairRead& read) noexcept;
