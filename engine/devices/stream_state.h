#pragma once
// The records of one open input (StreamState) and one open hardware output
// (RenderStreamState). The device thread creates, sizes, installs and
// destroys them; each holds the device thread's part (what the opener
// obtained, fixed once handed over) and the mix thread's part by value.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/engine_shape.h"
#include "engine/devices/bus_source_lane.h"
#include "engine/devices/pending_buffer.h"
#include "engine/devices/drained_channel_input.h"
#include "engine/devices/inline_capture_pull.h"
#include "engine/devices/render_output_record.h"
#include "engine/devices/capture_client_open.h"
#include "engine/devices/capture_drift_servo.h"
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
    kInputDrainedCapture = 1,  // a drain thread fills the ring; drift-resampled into the backlog
    kInputInlineCapture = 2,   // the mix thread reads the capture client itself
    kInputBusSource = 3,       // the mix thread reads a source lane of the virtual driver
    kInputAsio = 4,            // the mix thread reads a channel pair of the ASIO master's rings
    kInputLoopback = 5,        // read inline like kInputInlineCapture, reported as a loopback
};

// The device thread's part of an input: what the opener obtained. Written
// before the hand-over; afterwards the mix thread only reads it, and the
// device thread releases it with the record. How the mix thread paces the
// input is copied into the mix record's InputPacing, which alone the mix
// thread may change.
struct CaptureDeviceRecord {
    std::string name;  // endpoint id, or "vocari-source-<index>" for a bus source
    int32_t channels = 2;  // interleaved channels of the source (1 or 2)
    uint32_t side = 0;     // 0 both input sides, 1 left only, 2 right only
    bool loopback = false;
    bool asio = false;
    int32_t asioPair = 0;
    bool busSource = false;
    int32_t sourceIndex = -1;
    bool lowLatency = false;

    std::unique_ptr<CaptureClientOpen> capture;  // device, clients, buffer event
    std::unique_ptr<CaptureDrain> drain;         // null: read inline by the mix thread
    uint8_t inputKind = kInputNone;
    uint32_t setpointPeriodFrames = 0;           // the device period T
    bool driftActive = false;
};

// Three running counts of what an input's source has delivered and skipped
// on its own, taken at a clock skip: a source that moved since kept
// delivering while the routes waited, so its newer frames are the ones to hear.
struct DeliveryMarks {
    uint64_t packets = 0;
    uint64_t delivered = 0;
    uint64_t skipped = 0;  // frames the source itself passed over
    bool operator==(const DeliveryMarks&) const = default;
};

// After a clock skip: the channel's routes wait for audio to flow again, then
// skip forward by what the skip owes them.
struct InputCatchUp {
    bool active = false;
    bool waited = false;          // a pass went by with nothing new
    bool reprime = false;         // the skip was too long to bridge smoothly
    bool resynced = false;        // the skip trimmed the input, or its source delivered since the last one
    bool trimValid = false;       // frames were trimmed and their last fade window was looked at whole
    bool trimAudible = false;     // ... and was heard
    uint32_t framesAtResync = 0;  // backlog frames when the skip was noticed
    uint32_t owedFrames = 0;      // what the skip owes the routes after the ring trim
    uint32_t target = 0;          // the input's cushion, as the skip found it
    uint32_t block = 0;           // the pass block of the skip
    DeliveryMarks marks;          // the source's counts at the skip
};

// How the mix thread paces an input: the opener's figures for a stream of
// its own; a secondary takes its owner's when the mix thread links it, as the
// owner may reopen on another pair or period while it waits.
struct InputPacing {
    int32_t channels = 2;  // interleaved channels of the source (1 or 2)
    bool asio = false;
    int32_t asioPair = 0;
    bool driftActive = false;
    uint32_t setpointPeriodFrames = 0;  // the device period T

    static InputPacing of(const CaptureDeviceRecord& device) {
        return {device.channels, device.asio, device.asioPair, device.driftActive, device.setpointPeriodFrames};
    }
    // The unread frames the input holds in steady state: a drift-resampled
    // capture its servo's target (for device blocks of driftBlock), any other
    // input one block.
    uint32_t cushionFrames(uint32_t driftBlock, uint32_t block) const noexcept {
        return driftActive ? uint32_t(driftBacklogTarget(setpointPeriodFrames, driftBlock)) : block;
    }
};

// The mix thread's part of an input: the unread audio and the pulls that fill
// it. Sized by the device thread at open (openPending), used by the mix
// thread alone once adopted.
struct CaptureMixRecord {
    // Frames the source delivered and no route has consumed yet, interleaved.
    PendingBuffer pending;
    // The pending frames as they were before the channel's post-voice node, what the
    // hardware outputs hear while such a node runs (pendingAuxActive).
    PendingBuffer pendingAux;
    bool pendingAuxActive = false;

    DrainedChannelInput drift;      // ring -> drift resampler -> pending (drained captures)
    InlineCapturePull inlinePull;   // capture client -> pending (inline captures)
    InlineCaptureCounters inlineCounters;
    BusSourceLane lane;             // bus sources: lane reads -> resampler -> pending
    bool audibleTail = false;       // the frames last dropped ended audibly
    uint32_t framesAtPassStart = 0;
    InputCatchUp catchUp;
    InputPacing pacing;

    // Sizes both buffers for a source whose one pass may deliver up to
    // largestPullFrames frames.
    void openPending(uint32_t channels, uint32_t largestPullFrames) {
        pending.open(channels, pendingCapacityFor(largestPullFrames));
        pendingAux.open(channels, pending.capacity());
    }
};

struct StreamState;

// Channels on one capture endpoint share one open stream: the owner's stream
// feeds a secondary record per other channel, which processes it with its own
// side and chain, so the endpoint is opened (and clocked) once.
struct StreamLink {
    static constexpr uint32_t kMaxFollowers = kEngineChannels - 1;
    // On the owner (mix thread): the secondaries it feeds, the first
    // followerCount entries of each array.
    StreamState* followers[kMaxFollowers] = {};
    int32_t followerChannels[kMaxFollowers] = {};
    uint32_t followerCount = 0;
    bool secondary = false;           // reads nothing itself; filled from ownerChannel's stream
    int32_t ownerChannel = -1;

    bool feeds(const StreamState* s) const {
        for (uint32_t i = 0; i < followerCount; ++i)
            if (followers[i] == s) return true;
        return false;
    }
};

struct alignas(64) StreamState {
    StreamState() { StreamRecordTally::created.fetch_add(1); }
    ~StreamState() { StreamRecordTally::destroyed.fetch_add(1); }
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    CaptureDeviceRecord device;
    CaptureMixRecord mix;
    StreamLink link;

    // Raised by the mix thread's inline pull when the endpoint goes away; the
    // device thread reopens the stream.
    std::atomic<bool> lost{false};

    // A drain thread marks the stream lost through its own flag.
    bool isLost() const { return lost.load() || (device.drain && device.drain->lost.load()); }
};

// The device thread's part of a hardware output: the clients the opener
// obtained and the buffer geometry it settled on.
struct RenderDeviceRecord {
    std::string name;  // endpoint id
    ComRef<IMMDevice> endpoint;
    ComRef<IAudioClient> audioClient;
    ComRef<IAudioRenderClient> renderClient;
    uint32_t bufferFrames = 0;
    bool exclusive = false;
    uint32_t int16Samples = 0;
    uint32_t periodFrames = 0;  // B when exclusive, else the shared period T
    bool asio = false;          // written into the ASIO master's output rings, no client
    int32_t asioPair = 0;
};

struct RenderStreamState {
    RenderStreamState() { StreamRecordTally::created.fetch_add(1); }
    ~RenderStreamState() { StreamRecordTally::destroyed.fetch_add(1); }
    RenderStreamState(const RenderStreamState&) = delete;
    RenderStreamState& operator=(const RenderStreamState&) = delete;

    RenderDeviceRecord device;
    // The mix thread's render bookkeeping (fill, drift ratio, carry).
    RenderOutputRecord output;
};
