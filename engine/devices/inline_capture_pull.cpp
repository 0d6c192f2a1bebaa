#include "engine/devices/inline_capture_pull.h"

#include <algorithm>
#include <cmath>

#include "engine/devices/capture_packet_sink.h"

uint32_t InlineCapturePull::pull(PendingBuffer& pending) const {
    uint32_t appended = 0;
    UINT32 next = 0;
    HRESULT hr = captureClient->GetNextPacketSize(&next);
    while (SUCCEEDED(hr) && next > 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) break;
        const size_t samples = static_cast<size_t>(frames) * channels;
        uint64_t clipped = 0;
        const bool silent = flags & AUDCLNT_BUFFERFLAGS_SILENT;
        const auto* src = silent ? nullptr : reinterpret_cast<const float*>(data);
        appended += pending.append(src, frames);
        if (src && !loopback) {
            for (size_t i = 0; i < samples; ++i) clipped += std::fabs(src[i]) >= kClipThreshold;
        }
        if (counters && (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY))
            counters->discontinuities.fetch_add(1, std::memory_order_relaxed);
        if (!loopback && counters) {
            counters->appendedFrames.fetch_add(frames, std::memory_order_relaxed);
            counters->clippedSamples.fetch_add(clipped, std::memory_order_relaxed);
        }
        captureClient->ReleaseBuffer(frames);
        hr = captureClient->GetNextPacketSize(&next);
    }
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED && lost) lost->store(true);
    return appended;
}
