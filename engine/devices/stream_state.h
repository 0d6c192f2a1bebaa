#pragma once
// The records of one open input (StreamState) and one open hardware output
// (RenderStreamState). The device thread creates, installs and destroys them;
// once installed, the mix thread owns the pending buffers and the mix-side
// state, the drain thread the ring and its counters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/devices/drained_channel_input.h"
#include "engine/devices/inline_capture_pull.h"
#include "engine/devices/render_output_record.h"
#include "engine/devices/capture_client_open.h"
#include "engine/devices/capture_drain.h"
#include "engine/devices/com_ref.h"
#include "engine/devices/ring_plan.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"

// Records made and destroyed in this process; a test sees every record
// destroyed exactly once.
struct StreamRecordTally {
    static inline std::atomic<uint64_t> created{0};
    static inline std::atomic<uint64_t> destroyed{0};
};

// How the mix thread pulls a channel's input.
enum InputKind : uint8_t {
    kInputNone = 0,
    kInputDrainedCapture = 1,  // a drain thread fills the ring; drift-resampled into pending
    kInputInlineCapture = 2,   // the mix thread reads the capture client itself
};

struct alignas(64) StreamState {
    StreamState() { StreamRecordTally::created.fetch_add(1); }
    ~StreamState() { StreamRecordTally::destroyed.fetch_add(1); }
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    std::string name;  // endpoint id, or "vocari-source-<index>" for a bus source
    int32_t channels = 2;  // interleaved channels of pending (1 or 2)
    bool loopback = false;
    bool asio = false;
    int32_t asioPair = 0;
    bool busSource = false;
    int32_t sourceIndex = -1;
    bool lowLatency = false;

    // Frames the source delivered and no route has consumed yet, interleaved.
    // The mix thread's alone; reserved at open so that appends never allocate.
    std::vector<float> pending;
    std::vector<float> pendingAux;
    bool pendingAuxActive = false;

    std::atomic<bool> lost{false};  // the device thread reopens the stream

    // ---- Device side: what the opener obtained (released when the record goes) ----
    std::unique_ptr<CaptureClientOpen> capture;  // device, clients, buffer event
    std::unique_ptr<CaptureDrain> drain;         // null: read inline by the mix thread
    uint8_t inputKind = kInputNone;
    uint32_t setpointPeriodFrames = 0;           // the device period T
    bool driftActive = false;

    // ---- Mix side ----
    DrainedChannelInput drift;        // ring -> drift resampler -> pending (drained captures)
    InlineCapturePull inlinePull;     // capture client -> pending (inline captures)
    InlineCaptureCounters inlineCounters;
    uint32_t side = 0;                // 0 both input sides, 1 left only, 2 right only
    bool audibleTail = false;         // the frames last dropped ended audibly
    uint32_t framesAtPassStart = 0;
    // Recovery after a clock skip.
    bool catchUp = false;
    bool catchUpWaited = false;
    bool reprime = false;
    uint32_t framesAtResync = 0;
    uint32_t skipOwed = 0;

    // A drain thread marks the stream lost through its own flag.
    bool isLost() const { return lost.load() || (drain && drain->lost.load()); }
};

struct RenderStreamState {
    RenderStreamState() { StreamRecordTally::created.fetch_add(1); }
    ~RenderStreamState() { StreamRecordTally::destroyed.fetch_add(1); }
    RenderStreamState(const RenderStreamState&) = delete;
    RenderStreamState& operator=(const RenderStreamState&) = delete;

    std::string name;  // endpoint id
    ComRef<IMMDevice> device;
    ComRef<IAudioClient> audioClient;
    ComRef<IAudioRenderClient> renderClient;
    uint32_t bufferFrames = 0;
    bool exclusive = false;
    uint32_t int16Samples = 0;
    uint32_t periodFrames = 0;  // B when exclusive, else the shared period T
    // The mix thread's render bookkeeping (fill, drift ratio, carry).
    RenderOutputRecord output;
};
