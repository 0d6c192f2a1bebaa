#pragma once
// The mix pass's meter steps, one call each from the pass and from the
// output stages and sends. Mix thread only, real-time.
#include <cstdint>

class AudioEngine;
struct OutputStageStats;

// Settles the previous pass's output measures and records this pass's length.
void settlePassMeters(AudioEngine& engine, uint32_t passFrames) noexcept;
// Each channel with a stream settles its pre- and post-fader windows.
void settleChannelMeters(AudioEngine& engine, uint32_t passFrames) noexcept;
// Every route settles its loudness with the pass length.
void settleRouteMeters(AudioEngine& engine, uint32_t passFrames) noexcept;
// After an output's gain and soft clip (which metered `stats.meter`): the
// limiter statistics and the output's loudness; a bus without a voice route
// also advances its balance measure with silence.
void measureOutputBlock(AudioEngine& engine, uint32_t output, const float* stereo, uint32_t frames,
                        const OutputStageStats& stats) noexcept;
// A bus's voice and other mixes (interleaved stereo) for its balance measure.
void measureBusBalance(AudioEngine& engine, uint32_t output, const float* voice, const float* other,
                       uint32_t frames) noexcept;
// Before an output's sends: empties the bus's voice and other mixes.
void beginRouteMeasures(AudioEngine& engine, uint32_t output, uint32_t frames) noexcept;
// A route's send after the route gain (interleaved stereo): its loudness, and
// on a bus with a voice route its share of the voice or the other mix, which
// measureOutputBlock then feeds to the balance.
void measureRouteSend(AudioEngine& engine, uint32_t ch, uint32_t output, const float* stereo,
                      uint32_t frames) noexcept;
