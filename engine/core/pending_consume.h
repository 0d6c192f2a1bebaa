#pragma once
// The end of a pass: frames that every route reading a channel has taken
// leave its pending buffer; a channel nobody reads keeps only a short tail.
#include <cstdint>

class AudioEngine;

constexpr uint32_t kUnreadKeepFrames = 1024;

// Drops the consumed frames of every channel and moves the routes' read
// positions back by as much. Mix thread only; no allocation.
void consumeRoutedPending(AudioEngine& engine) noexcept;
