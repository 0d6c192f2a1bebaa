#pragma once
// Opens the shared-mode capture client of one endpoint, trying a low-latency
// stream first, then an event-driven stream with format conversion, then a
// polled one, and enlarging a polled stream's buffer when it cannot hold one
// mix pass plus one device period. Runs on the device thread.
#include <cstdint>
#include <string>

#include "engine/devices/com_ref.h"
#include "engine/devices/pass_sized_client.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"

struct CaptureClientOpen {
    CaptureClientOpen() = default;
    CaptureClientOpen(CaptureClientOpen&& other) noexcept;
    CaptureClientOpen& operator=(CaptureClientOpen&&) = delete;
    ~CaptureClientOpen();

    bool ok = false;
    HRESULT failure = S_OK;            // the failing call's result when !ok
    std::string failedStep;            // "GetDevice", "shared Initialize", ...
    ComRef<IMMDevice> device;
    ComRef<IAudioClient> client;
    ComRef<IAudioCaptureClient> captureClient;
    HANDLE bufferEvent = nullptr;      // owned; null for a polled stream
    std::string mode;                  // "ic3-low-latency", "autoconvertpcm" or "autoconvertpcm-polled"
    bool lowLatency = false;
    uint32_t channels = 2;
    uint32_t periodFrames = 0;         // T
    uint32_t bufferFrames = 0;         // B, after any enlargement
    uint32_t firstBufferFrames = 0;    // B as the stream was first initialised
    uint32_t passFrames = 480;         // P
    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    bool resized = false;              // a polled stream's client was replaced by a larger one
    PassSizedRefusal resizeRefusal;    // the larger client the endpoint would not give
    // The endpoint's shared mix format, for the open's record only (0 when unreadable).
    uint32_t mixRate = 0;
    uint32_t mixBits = 0;
    uint32_t mixChannels = 0;
};

// passFrames: the mix pass size (raised to at least 480). lowLatencyAllowed
// is false for an endpoint whose low-latency stream was judged lossy before.
// startNow false leaves the client stopped for startCaptureClient, so that
// whoever drains it can be waiting before its first packet.
CaptureClientOpen openCaptureClient(const std::string& endpointId, uint32_t passFrames, bool lowLatencyAllowed,
                                    bool startNow = true);
// Starts a client opened with startNow false; a failure is recorded in the
// open as the "Start" step.
bool startCaptureClient(CaptureClientOpen& open);

// The 48 kHz stereo float format every converted capture stream asks for.
WAVEFORMATEXTENSIBLE captureFormat();

// Endpoint ids to UTF-16; invalid UTF-8 turns into replacement characters.
WideString deviceNameToWide(const std::string& utf8);
