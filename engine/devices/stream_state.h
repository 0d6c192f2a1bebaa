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

#include "engine/core/render_output.h"
#include "engine/devices/com_ref.h"
#include "engine/devices/ring_plan.h"
#include "platform/win/audio_client.h"
#include "platform/win/mmdevice.h"

struct StreamState {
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
};

struct RenderStreamState {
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
