/*
 * Runs a thread that empties a WASAPI capture client into a ring. The constructor sizes the
 * buffers, start launches the thread and waits for it to be ready, and run then drains after each
 * wait until stop ends it. Within a wake, takePacket carries one packet from the client through
 * the clock statistics, the loss window and the sink. The client and the buffer event are
 * borrowed, so both must outlive the thread.
 */
#include "engine/devices/capture_drain.h"

#include <xmmintrin.h>

#include <chrono>
#include <system_error>

#include "platform/win/com.h"
#include "platform/win/mmcss.h"
#include "platform/win/sync.h"
#include "platform/win/thread_start.h"

namespace {

constexpr DWORD kWaitMs = 100;
// A thread that has not come up by then is not waited for any longer: the
// stream starts, as it would have without the wait.
constexpr std::chrono::seconds kReadyWait{2};
// Bounds one wake, so that run gets back to checking stopRequested even if packets keep coming.
constexpr uint32_t kPacketsPerWake = 4095;

uint64_t ringSamples(uint32_t ringFrames, uint32_t channels) {
    const uint64_t want = static_cast<uint64_t>(ringFrames) * channels;
    return want == 0 ? 1 : want;
}

}  // namespace

CaptureDrain::CaptureDrain(IAudioCaptureClient* client, HANDLE event, uint32_t channelCount, uint32_t bufferFrames,
                           uint32_t ringFrames, bool lowLatencyStream, bool loopbackStream)
    : captureClient(client),
      bufferEvent(event),
      channels(channelCount),
      lowLatency(lowLatencyStream),
      loopback(loopbackStream),
      scratch(static_cast<size_t>(bufferFrames) * channelCount) {
    const uint64_t capacity = ringSamples(ringFrames, channelCount);
    ring.reset(capacity, true, bufferFrames ? static_cast<uint64_t>(bufferFrames) * channelCount : capacity);
    sink.ring = &ring;
    sink.scratch = &scratch;
    sink.counters = &counters;
    sink.channels = channels;
    sink.loopback = loopback;
}

CaptureDrain::~CaptureDrain() { stop(); }

DrainStart CaptureDrain::start(const char16_t* taskName) {
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent) return DrainStart::noStopEvent;
    try {
        thread = startThread([this, taskName] { run(taskName); });
    } catch (const std::system_error&) {
        // With no thread to wait on it the event is closed here, and clearing the handle keeps
        // stop from closing it a second time.
        CloseHandle(stopEvent);
        stopEvent = nullptr;
        return DrainStart::noThread;
    }
    std::unique_lock<std::mutex> lock(readyMutex);
    // The predicate covers a thread that was ready before this wait began; a timeout still reports
    // started.
    readyChanged.wait_for(lock, kReadyWait, [this] { return ready; });
    return DrainStart::started;
}

void CaptureDrain::stop() {
    if (thread.joinable()) {
        stopRequested.store(true);
        // The flag ends the loop; the event only cuts the current wait short.
        SetEvent(stopEvent);
        thread.join();
    }
    // Closed only after the join, because run waits on this handle.
    if (stopEvent) {
        CloseHandle(stopEvent);
        stopEvent = nullptr;
    }
}

void CaptureDrain::run(const char16_t* taskName) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(taskName, &taskIndex);
    if (task) {
        mmcssStatus.store(1);
    } else {
        mmcssStatus.store(2);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    }
    // These control bits belong to the thread, so they have to be set here and not by the opener.
    _mm_setcsr(_mm_getcsr() | 0x8000u | 0x0040u);  // flush to zero, denormals are zero

    const HANDLE waits[2] = {stopEvent, bufferEvent};
    // Without a buffer event only the stop event is waited on, and the timeout turns the loop into
    // polling every 100 ms.
    const DWORD waitCount = bufferEvent ? 2 : 1;
    {
        std::lock_guard<std::mutex> lock(readyMutex);
        ready = true;
    }
    readyChanged.notify_all();
    WaitForMultipleObjects(waitCount, waits, FALSE, kWaitMs);
    while (!stopRequested.load()) {
        // The wait's result is not examined: a timeout drains too, so packets are fetched even
        // when no signal came.
        drainWake();
        WaitForMultipleObjects(waitCount, waits, FALSE, kWaitMs);
    }
    if (task) AvRevertMmThreadCharacteristics(task);
    if (SUCCEEDED(com)) CoUninitialize();
}

void CaptureDrain::drainWake() {
    UINT32 next = 0;
    HRESULT hr = captureClient->GetNextPacketSize(&next);
    uint32_t taken = 0;
    while (SUCCEEDED(hr) && next > 0 && taken < kPacketsPerWake) {
        if (!takePacket()) return;
        ++taken;
        hr = captureClient->GetNextPacketSize(&next);
    }
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) lost.store(true);
}

bool CaptureDrain::takePacket() {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0, qpcPosition = 0;
    const HRESULT hr = captureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition);
    if (FAILED(hr)) {
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) lost.store(true);
        return false;
    }
    DrainPacket packet;
    packet.data = reinterpret_cast<const float*>(data);
    packet.frames = frames;
    packet.flags = flags;
    packet.devicePosition = devicePosition;
    packet.qpcPosition = qpcPosition;
    clock.notePacket(packet);
    // Only low-latency streams feed the loss window; its verdict marks the stream lost and,
    // through recordLoss, tells this cause from an invalidated device.
    if (lowLatency && lossWindow.notePacket((flags & kPacketDiscontinuity) != 0)) {
        recordLoss.store(true);
        lost.store(true);
    }
    sink.take(packet);
    // Has to come after the sink, so that the write position already includes this packet.
    clock.noteRingEnd(ring.writtenSamples());
    // The packet's data points into the client's buffer, which may be reused after this call, so
    // the sink must be done with it.
    captureClient->ReleaseBuffer(frames);
    return true;
}
