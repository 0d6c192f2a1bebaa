#pragma once
// The state one open stream shares between the caller's buffer calls and the
// endpoint's device thread. Capture: a single-producer single-consumer queue
// of packets in the stream's format. Render: a float ring the caller fills and
// the device thread drains. Buffer calls take no lock and never allocate;
// they run on the engine's real-time threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sim/frame_converter.h"
#include "platform/sim/render_schedule.h"
#include "platform/sim/sim_format.h"
#include "platform/win/handles.h"

class SimEndpoint;
struct GlitchSpec;

struct CapturePacket {
    uint32_t frames = 0;
    DWORD flags = 0;
    uint64_t devicePosition = 0;
    uint64_t qpcPosition = 0;
};

struct StreamSetup {
    bool capture = false;     // capture or loopback stream
    bool loopback = false;
    bool exclusive = false;
    bool eventDriven = false;
    bool lowLatency = false;  // runs the endpoint at its own period
    FormatSpec format;        // the caller's format
    uint32_t bufferFrames = 0;
    uint32_t periodFrames = 0;  // in the caller's frames
    DWORD flags = 0;
};

class StreamCore {
public:
    StreamCore(std::shared_ptr<SimEndpoint> endpoint, uint64_t incarnation, const StreamSetup& setup,
               const FormatSpec& mix, uint32_t maxDevicePeriod, uint64_t glitchSerial);
    ~StreamCore();
    StreamCore(const StreamCore&) = delete;
    StreamCore& operator=(const StreamCore&) = delete;

    const StreamSetup setup;
    const std::shared_ptr<SimEndpoint> endpoint;
    const uint64_t incarnation;
    std::atomic<bool> running{false};

    bool invalidated() const;
    void setEvent(HANDLE event);
    void signal();

    // Capture, caller side.
    uint32_t nextPacketFrames() const;
    const CapturePacket* frontPacket(BYTE** data) const;
    void popPacket();
    uint32_t queuedFrames() const { return queued.load(std::memory_order_acquire); }
    // Capture, device-thread side: one engine period of device frames at the mix format.
    void deliver(const float* deviceFrames, uint32_t frames, LONGLONG qpc, bool silent, const GlitchSpec& glitch);

    // Render, caller side. A shared stream's padding is what is released and
    // not yet heard at the moment of the call, on the device's clock; an
    // exclusive one's is what the device has not yet taken.
    uint32_t padding() const;
    // The frames GetBuffer may hand out now.
    uint32_t writableFrames() const;
    BYTE* staging() { return stagingBuffer.data(); }
    void commit(uint32_t frames, bool silent);
    // Render, device-thread side (endpoint lock held): adds the device frames
    // from `position` on, `frames` of them, of this stream to mix.
    void mixInto(float* mix, uint32_t frames, uint64_t position, const DeviceClock& clock);
    // The stream plays from device position `from` on, until endPlayback.
    void beginPlayback(uint64_t from, const DeviceClock& clock);
    void endPlayback();

    // Stopped streams only: drops everything queued and restarts positions.
    void reset();

private:
    bool scheduled() const { return !setup.capture && !setup.exclusive; }
    void mixTaken(float* mix, uint32_t frames);

    FrameConverter converter;
    uint16_t mixChannels;
    double framesPerTick = 1.0;  // stream frames per device frame
    // Capture.
    std::vector<CapturePacket> packets;
    std::vector<BYTE> slots;
    uint32_t slotFrames = 0;
    std::atomic<uint64_t> head{0}, tail{0};
    std::atomic<uint32_t> queued{0};
    std::vector<float> scratch;
    uint64_t position = 0;
    bool pendingDiscontinuity = false;
    uint64_t glitchSeen = 0;
    uint32_t glitchLeft = 0;
    DWORD glitchFlags = 0;
    // Render.
    std::vector<float> ring;
    std::atomic<uint64_t> written{0}, consumed{0};
    std::vector<BYTE> stagingBuffer;
    RenderSchedule schedule;
    std::atomic<KernelObject*> event{nullptr};
};

// Sample conversion between the caller's format and float.
void encodeSamples(const float* in, size_t samples, const FormatSpec& f, BYTE* out);
void decodeSamples(const BYTE* in, size_t samples, const FormatSpec& f, float* out);
