#include "engine/core/channels/asio_pair_pull.h"

#include <algorithm>

#include "engine/devices/asio_engine.h"
#include "engine/devices/stream_state.h"

namespace {
constexpr int kChunkFrames = 512;
}

uint32_t pullAsioPair(AsioEngine* host, bool hostReadable, StreamState& stream) noexcept {
    if (!host || !hostReadable) return 0;
    PendingBuffer& pending = stream.mix.pending;
    const int left = 2 * stream.device.asioPair;
    const int right = left + 1 < host->inputChannels ? left + 1 : -1;
    const uint32_t channels = pending.channels();
    float l[kChunkFrames], r[kChunkFrames], frames[2 * kChunkFrames];
    uint32_t appended = 0;
    for (;;) {
        const uint32_t room = pending.capacity() - pending.frames();
        const int n = int(std::min<uint32_t>(room, kChunkFrames));
        if (n == 0) break;
        int readLeft = 0, readRight = 0;
        host->readInputPair(left, right, l, r, n, readLeft, readRight);
        if (readLeft == 0) break;
        const float* rightSide = right >= 0 ? r : l;
        for (int i = 0; i < readLeft; ++i) {
            if (channels == 1) {
                frames[i] = l[i];
            } else {
                frames[2 * i] = l[i];
                frames[2 * i + 1] = rightSide[i];
            }
        }
        appended += pending.append(frames, uint32_t(readLeft));
        if (readLeft < n) break;
    }
    return appended;
}
