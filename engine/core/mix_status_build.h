#pragma once
// The per-output latency estimates of a pass and the pass's MixStatus, built
// on the mix thread without allocating and published by a swap under the
// status mutex. Mix thread only, real-time.
#include <cstdint>

class AudioEngine;
struct PassClock;

// Frames the output's live routes still hold in their channels' pending buffers.
uint32_t routeBacklogFrames(const AudioEngine& engine, uint32_t output) noexcept;
// Smooths the output's path and engine-internal latency with this pass's
// queued frames at the device (or in the bus staging) and its route backlog;
// a bus also takes the driver latency its writes last reported.
void estimateOutputLatency(AudioEngine& engine, uint32_t output, uint32_t queuedFrames) noexcept;
// Builds the pass's status; `timerWait` says whether the pass waited on the
// pacing timer. A busy status mutex skips the publication and counts a miss.
void publishMixStatus(AudioEngine& engine, const PassClock& pass, bool timerWait) noexcept;
