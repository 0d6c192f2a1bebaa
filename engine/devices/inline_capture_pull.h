#pragma once
// The mix thread's read of a capture stream that has no drain thread (polled,
// or event-driven without one): every waiting packet goes straight into the
// channel's backlog. Never allocates: the backlog was sized at opening.
#include <atomic>
#include <cstdint>
#include "engine/devices/capture_clock_stats.h"
#include "engine/devices/pending_buffer.h"
#include "platform/win/audio_client.h"

struct InlineCaptureCounters {
    std::atomic<uint64_t> appendedFrames{0};
    std::atomic<uint64_t> clippedSamples{0};
    std::atomic<uint64_t> discontinuities{0};  // packets that say audio was lost before them
    // The device clock as the packets tell it, measured as a drain thread
    // measures its packets; the mix thread writes it, others read its copies.
    CaptureClockStats clock;
};

struct InlineCapturePull {
    IAudioCaptureClient* captureClient = nullptr;
    uint32_t channels = 2;
    bool loopback = false;
    std::atomic<bool>* lost = nullptr;  // set when the endpoint goes away
    InlineCaptureCounters* counters = nullptr;

    // Appends every waiting packet to the backlog; returns the frames appended.
    uint32_t pull(PendingBuffer& pending) const;
    // Copies waiting packets as stereo frames (a mono packet on both sides)
    // into staging while they fit in roomFrames; returns the frames staged.
    uint32_t stage(float* staging, uint32_t roomFrames) const;

private:
    // Clock statistics of every packet, and its clip and frame counts (a
    // loopback's are not counted).
    void count(const float* samples, uint32_t frames, DWORD flags, UINT64 devicePosition, UINT64 qpcPosition) const;
};
