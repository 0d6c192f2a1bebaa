#pragma once
// The mix pass's meter steps, one call each from the pass and from the
// output stages and sends, on the mix thread's record. Mix thread only, real-time.
#include <cstdint>

struct MixThreadState;
struct MixSettings;
struct PublishedState;
struct MixRecords;
struct OutputStageStats;

// The channels whose route to `output` is requested, bit per channel.
uint32_t routedChannelMask(const MixThreadState& mix, uint32_t output) noexcept;

// Fills with silence what the previous pass left unfed of the output
// measures, and records this pass's length for the next pass to do the same.
void settlePassMeters(MixThreadState& mix, uint32_t passFrames) noexcept;
// Each channel with a stream fills the unfed part of the pass in its pre-
// and post-fader windows with silence.
void settleChannelMeters(MixThreadState& mix, uint32_t passFrames) noexcept;
// Every route's loudness takes silence for the part of the pass it was not fed.
void settleRouteMeters(MixThreadState& mix, uint32_t passFrames) noexcept;
// The silence fill of outputs that were not fed for `frames` (the previous
// pass's length, or audio time that passed without a pass).
void settleOutputMeasures(MixThreadState& mix, int32_t frames) noexcept;
// Audio time that passed without a pass: every output, channel and route
// measure advances by `frames` of silence.
void advanceWithheldFrames(MixThreadState& mix, int32_t frames) noexcept;
// Applies the loudness resets control threads asked for since the last pass.
void applyLoudnessResets(MixThreadState& mix, const MixSettings& settings) noexcept;
// Leaves the strip and output meters for the level thread; skipped (and
// counted) when the level thread holds the meter mutex.
void publishMeters(MixThreadState& mix, PublishedState& published) noexcept;

// After an output's gain and soft clip (which metered `stats.meter`): the
// limiter statistics and the output's loudness; a bus without a voice route
// also advances its balance measure with silence.
void measureOutputBlock(const MixRecords& records, uint32_t output, const float* stereo, uint32_t frames,
                        const OutputStageStats& stats) noexcept;
// A bus's voice and other mixes (interleaved stereo) for its balance measure.
void measureBusBalance(MixThreadState& mix, uint32_t output, const float* voice, const float* other,
                       uint32_t frames) noexcept;
// Before an output's sends: empties the bus's voice and other mixes.
void beginRouteMeasures(const MixRecords& records, uint32_t output, uint32_t frames) noexcept;
// A route's send after the route gain (interleaved stereo): its loudness, and
// on a bus with a voice route its share of the voice or the other mix, which
// measureOutputBlock then feeds to the balance.
void measureRouteSend(const MixRecords& records, uint32_t ch, uint32_t output, const float* stereo,
                      uint32_t frames) noexcept;
