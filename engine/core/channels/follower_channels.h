#pragma once
// Channels reading one capture endpoint through one stream (the two sides of
// a stereo endpoint, or any number on a pair the ASIO master serves): the
// owner's new frames are copied to its followers before any channel processes
// them, so every backlog stays the same length and sample aligned, and
// ownership can pass to a follower without a reopen.
// Real-time: no allocation, no lock.
#include <cstdint>

#include "engine/base/engine_shape.h"

class AsioEngine;
struct MixThreadState;
struct MixRecords;
struct StreamHandOver;
struct StreamState;

// The channels a capture stream feeds: out[0] = channel, then its followers'
// channels. Returns how many.
int resolveStreamChannel(int channel, const StreamState* stream, int out[kEngineChannels]) noexcept;

// Links a secondary to its owner's stream: its backlog takes the owner's
// length in silence, its routes take the owner's read positions where both
// are live.
void linkFollower(MixThreadState& mix, uint32_t ownerChannel, uint32_t followerChannel) noexcept;
// Secondaries whose owner was not there when they were adopted are linked
// once it is.
void linkWaitingFollowers(MixThreadState& mix, StreamHandOver& streams) noexcept;
// Appends the owner's newest `frames` raw frames to each of its followers.
void copyToFollowers(MixThreadState& mix, StreamState& owner, uint32_t frames) noexcept;
// Each follower runs its own channel processing on what it was just given.
void processFollowers(const MixRecords& records, StreamState& owner) noexcept;
// The other channels that share the channel's stream frame for frame (its
// followers, or the owner that still feeds it and that owner's other
// followers). Returns how many.
int linkedPartners(const MixThreadState& mix, uint32_t channel, int out[kEngineChannels]) noexcept;
// A route of a linked channel just switched on: where a partner's route to
// the same output is live (on an ASIO pair, to any output), it reads that
// partner's frame, so the channels on one endpoint play the same frames. wasLive: the route was still
// fading out, so a move of its read position must crossfade.
void syncLinkedRoute(MixThreadState& mix, uint32_t channel, uint32_t output, bool wasLive) noexcept;
// Detaches a channel's stream from its partner before it leaves the mix.
void unlinkChannel(MixThreadState& mix, uint32_t channel) noexcept;
// Answers the device thread's hand-over request, if one is pending: the
// follower's channel takes the stream that reads the endpoint, with its
// readouts and counters; its bindings are redone at once when clockHeld (an
// ASIO pair's also needs the running host), else on the next pass that can.
void promoteFollower(MixThreadState& mix, StreamHandOver& streams, bool clockHeld,
                     const AsioEngine* host = nullptr) noexcept;
// Binds the channel's input to its source's per-channel state now when the
// pass can (clockHeld; an ASIO pair also needs host), else on a later pass.
void bindInputNowOrLater(MixThreadState& mix, uint32_t channel, bool clockHeld, const AsioEngine* host) noexcept;
// Binds again the inputs that waited for the clock master's record (an ASIO
// pair's keep waiting until the host can be read).
void bindDeferredInputs(MixThreadState& mix, const AsioEngine* host = nullptr) noexcept;
