#pragma once
// A channel fed by an ASIO input pair: each pass moves what the master's
// buffer switches left in the pair's two rings into the channel's pending
// input, interleaved (the left ring alone for a mono endpoint or a pair whose
// right channel the driver lacks). Real-time: no allocation, no lock.
#include <cstdint>

class AsioEngine;
struct StreamState;
struct AsioPairRead;

// Frames appended, and in `read` what came from each ring, how much of it
// clipped and the right ring's peak. Nothing while the pass does not hold the
// master's record.
uint32_t pullAsioPair(AsioEngine* host, bool hostReadable, StreamState& stream, AsioPairRead& read) noexcept;
