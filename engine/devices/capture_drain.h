#pragma once
// The drain thread of one event-driven capture stream: it wakes on the
// endpoint's event, takes every packet, keeps clock and loss statistics and
// appends the samples to the stream's ring for the mix thread. It never
// allocates, locks or prints; it reports through counters and the lost flag.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/devices/capture_clock_stats.h"
#include "engine/devices/capture_packet_sink.h"
#include "engine/devices/low_latency_loss_window.h"
#include "engine/devices/sample_ring.h"
#include "platform/win/audio_client.h"

// How a drain thread's start went: without its stop signal or its thread the
// stream is drained inline instead.
enum class DrainStart : uint8_t { started, noStopEvent, noThread };

class CaptureDrain {
public:
    // Everything is sized here, before the thread starts: a ring of ringFrames
    // frames (overwrite mode, a burst of one endpoint buffer) and a scratch
    // buffer of one endpoint buffer.
    CaptureDrain(IAudioCaptureClient* captureClient, HANDLE bufferEvent, uint32_t channels, uint32_t bufferFrames,
                 uint32_t ringFrames, bool lowLatency, bool loopback = false);
    ~CaptureDrain();
    CaptureDrain(const CaptureDrain&) = delete;
    CaptureDrain& operator=(const CaptureDrain&) = delete;

    // Returns once the thread waits for its first packet (or after
    // kReadyWaitMs), so a client started after it never fills its buffer
    // while nobody drains it.
    DrainStart start(const char16_t* taskName = u"Pro Audio");
    // Idempotent; returns once the thread has ended.
    void stop();
    bool running() const { return thread.joinable(); }

    SampleRing ring;
    DrainCounters counters;
    CaptureClockStats clock;
    LowLatencyLossWindow lossWindow;
    std::atomic<bool> lost{false};
    std::atomic<bool> recordLoss{false};
    std::atomic<uint32_t> mmcssStatus{0};  // 1 "Pro Audio" task joined, 2 highest priority instead

private:
    void run(const char16_t* taskName);
    void drainWake();
    bool takePacket();

    IAudioCaptureClient* captureClient;
    HANDLE bufferEvent;
    HANDLE stopEvent = nullptr;
    // Set by the thread just before its first wait. A plain condition: the
    // opener waits in real time, whatever clock the stream runs on.
    std::mutex readyMutex;
    std::condition_variable readyChanged;
    bool ready = false;
    std::atomic<bool> stopRequested{false};
    uint32_t channels;
    bool lowLatency;
    bool loopback;
    std::vector<float> scratch;
    CapturePacketSink sink;
    std::thread thread;
};
