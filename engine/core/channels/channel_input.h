#pragma once
// A channel's live input as the mix thread uses it, adopted at the pass head
// from the device thread's hand-over.
#include <cstdint>

#include "engine/core/channels/asio_pair_stats.h"

struct StreamState;

struct ChannelInput {
    StreamState* stream = nullptr;  // the live input; its backlog is the channel's audio
    bool active = false;
    uint32_t pullCapacity = 0;      // most frames one pass may append
    uint32_t appendedFrames = 0;    // frames appended at the end of the backlog this pass
    // Mix frames since the device captured the backlog's newest frame, as of
    // this pass's pull (0 when the input does not say): the capture side of
    // the latency the routes report.
    double capturedAgoFrames = 0.0;
    AsioPairStats asioPair;  // the channel's ASIO pair reads, whichever stream it has
};
