/*
 * Trims the front of each channel's pending buffer by what its slowest present reader has taken,
 * then shifts the read positions to match. Buffer and positions must change together, or a route
 * would skip or repeat frames.
 */
#include "engine/core/pending_consume.h"

#include <algorithm>
#include <cmath>

#include "engine/core/audio_engine.h"
#include "engine/core/route_lifecycle.h"
#include "engine/core/route_send.h"
#include "engine/devices/stream_state.h"

namespace {

// An output whose routes really read: a bound hardware stream, or a bus
// while the driver's control device is open.
bool outputPresent(const AudioEngine& e, uint32_t o) noexcept {
    return o < AudioEngine::kFirstBusOutput ? e.outputStreams[o] != nullptr : e.controlHandle != nullptr;
}

// Looks only at the last 240 of the frames about to go, so it has to run before the erase.
bool endsAudibly(const std::vector<float>& pending, uint32_t channels, uint32_t frames) noexcept {
    const size_t end = size_t(frames) * channels;
    const size_t begin = frames > 240 ? size_t(frames - 240) * channels : 0;
    for (size_t i = begin; i < end; ++i)
        if (std::fabs(pending[i]) > kAudibleLevel) return true;
    return false;
}

}  // namespace

void consumeRoutedPending(AudioEngine& e) noexcept {
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        StreamState* stream = e.channelInputs[c].stream;
        const uint32_t pending = pendingFrameCount(stream);
        if (pending == 0) continue;
        // UINT32_MAX stands for no reader found.
        uint32_t drop = UINT32_MAX;
        for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o) {
            const RouteState& route = e.routeState[c * AudioEngine::kOutputs + o];
            // The slowest reader decides: positions 480 and 300 drop 300 frames and become 180 and
            // 0.
            if (route.live && outputPresent(e, o)) drop = std::min(drop, route.readPosition);
        }
        // With 1500 unread frames, 476 go and 1024 stay.
        if (drop == UINT32_MAX) drop = pending > kUnreadKeepFrames ? pending - kUnreadKeepFrames : 0;
        drop = std::min(drop, pending);
        if (drop == 0) continue;
        const uint32_t channels = uint32_t(stream->channels);
        e.mixSide.audibleTail[c] = endsAudibly(stream->pending, channels, drop) ? 1 : 0;
        const ptrdiff_t samples = ptrdiff_t(drop) * channels;
        stream->pending.erase(stream->pending.begin(), stream->pending.begin() + samples);
        // The second buffer loses the same number of samples to stay aligned.
        if (stream->pendingAuxActive && stream->pendingAux.size() >= size_t(samples))
            stream->pendingAux.erase(stream->pendingAux.begin(), stream->pendingAux.begin() + samples);
        // Routes that did not vote are shifted too, and stop at 0.
        for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o) {
            RouteState& route = e.routeState[c * AudioEngine::kOutputs + o];
            route.readPosition = route.readPosition > drop ? route.readPosition - drop : 0;
        }
    }
}
