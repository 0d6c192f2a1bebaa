/*
 * Empties a capture client packet by packet, either into a backlog or into a stereo staging
 * buffer. Both loops read the packet, hand it to the shared statistics, release it and ask for the
 * next size. An invalidated device ends the loop and raises the lost flag.
 */
#include "engine/devices/inline_capture_pull.h"

#include <algorithm>
#include <cmath>

#include "engine/devices/capture_packet_sink.h"

void InlineCapturePull::count(const float* src, uint32_t frames, DWORD flags, UINT64 devicePosition,
                              UINT64 qpcPosition) const {
    if (!counters) return;
    DrainPacket packet;
    packet.frames = frames;
    packet.flags = flags;
    packet.devicePosition = devicePosition;
    packet.qpcPosition = qpcPosition;
    counters->clock.notePacket(packet);
    if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY)
        counters->discontinuities.fetch_add(1, std::memory_order_relaxed);
    // A loopback still feeds the clock and discontinuity counts above.
    if (loopback) return;
    uint64_t clipped = 0;
    // Counts samples, not frames, so a stereo frame clipped on both sides adds 2. A silent packet
    // arrives as null and adds none.
    if (src)
        for (size_t i = 0; i < size_t(frames) * channels; ++i) clipped += std::fabs(src[i]) >= kClipThreshold;
    counters->appendedFrames.fetch_add(frames, std::memory_order_relaxed);
    counters->clippedSamples.fetch_add(clipped, std::memory_order_relaxed);
}

uint32_t InlineCapturePull::pull(PendingBuffer& pending) const {
    uint32_t appended = 0;
    UINT32 next = 0;
    HRESULT hr = captureClient->GetNextPacketSize(&next);
    while (SUCCEEDED(hr) && next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 devicePosition = 0, qpcPosition = 0;
        hr = captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition);
        if (FAILED(hr)) break;
        const bool silent = flags & AUDCLNT_BUFFERFLAGS_SILENT;
        const auto* src = silent ? nullptr : reinterpret_cast<const float*>(data);
        appended += pending.append(src, frames);
        // Must come before ReleaseBuffer, because src points into the client's buffer and is not
        // valid afterwards.
        count(src, frames, flags, devicePosition, qpcPosition);
        captureClient->ReleaseBuffer(frames);
        hr = captureClient->GetNextPacketSize(&next);
    }
    // A failed GetBuffer leaves its result in hr, so this one check covers errors from either
    // call.
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED && lost) lost->store(true);
    return appended;
}

uint32_t InlineCapturePull::stage(float* staging, uint32_t roomFrames) const {
    uint32_t staged = 0;
    UINT32 next = 0;
    HRESULT hr = captureClient->GetNextPacketSize(&next);
    // The size is checked before GetBuffer, so a packet that does not fit stays in the client.
    // With room for 1000 frames and packets of 480, two are staged and the third waits, since only
    // 40 frames are left. staged never exceeds roomFrames, so the subtraction cannot wrap.
    while (SUCCEEDED(hr) && next > 0 && next <= roomFrames - staged) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 devicePosition = 0, qpcPosition = 0;
        hr = captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition);
        if (FAILED(hr)) break;
        const uint32_t kept = std::min<uint32_t>(frames, roomFrames - staged);
        float* to = staging + size_t(staged) * 2;
        const auto* src = (flags & AUDCLNT_BUFFERFLAGS_SILENT) ? nullptr : reinterpret_cast<const float*>(data);
        if (!src)
            std::fill(to, to + size_t(kept) * 2, 0.0f);
        else if (channels == 1)
            for (uint32_t i = 0; i < kept; ++i) to[2 * i] = to[2 * i + 1] = src[i];
        else
            std::copy(src, src + size_t(kept) * 2, to);
        // Gets the packet as delivered, before a mono signal is doubled, so a clipped mono sample
        // counts once.
        count(src, frames, flags, devicePosition, qpcPosition);
        captureClient->ReleaseBuffer(frames);
        staged += kept;
        hr = captureClient->GetNextPacketSize(&next);
    }
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED && lost) lost->store(true);
    return staged;
}
