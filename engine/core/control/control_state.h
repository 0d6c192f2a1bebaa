#pragma once
// The control threads' record: the command queue and the control-side copies
// of the mixer and the racks, all under engineMutex (the mix thread only
// try-locks it to take the queue), and the device choices and endpoint lists
// under their own mutexes. The server changes it through AudioEngine's setters.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_shape.h"
#include "engine/core/control/engine_command.h"
#include "engine/core/control/mixer_shadow.h"
#include "engine/core/control/node_shadow.h"
#include "engine/core/control/run_record.h"
#include "engine/dsp/node_state_record.h"
#include "engine/devices/asio_driver_info.h"
#include "engine/devices/device_info.h"

// An ASIO input pair offered for a capture endpoint.
struct AsioChannelPair {
    std::string captureEndpointId;
    std::string leftChannelName;
    std::string rightChannelName;
};

// A channel's claim on an input device.
struct InputClaim {
    std::string deviceId;
    bool claimed = false;
    int32_t side = 0;
};

struct ControlState {
    static constexpr uint32_t kChannels = kEngineChannels;

    // ---- Under engineMutex ----
    std::mutex engineMutex;
    std::vector<EngineCommand> commands;
    std::atomic<uint64_t> appliedGeneration{0};  // command steps the mix thread has finished
    MixerShadow mixerShadow;
    std::array<std::vector<NodeShadow>, kChannels> shadowRacks;
    std::array<std::vector<RunRecord>, kChannels> runs;
    std::vector<NodeStateRecord> stateScratch;  // the run pushes' records, grown once
    std::array<uint64_t, kChannels> rackCapacity{};  // what each live rack holds without allocating
    uint64_t telemetryCapacity = 64;

    // ---- Device choices and what the machine offers ----
    std::vector<AsioDriverInfo> asioDrivers;
    std::vector<DeviceInfo> captureEndpoints;
    std::vector<DeviceInfo> renderEndpoints;
    std::vector<AsioChannelPair> capabilities;
    std::mutex capabilitiesMutex;
    std::array<InputClaim, kChannels> inputClaims;
    std::mutex inputClaimsMutex;
    std::string statusText;
    std::mutex statusTextMutex;
};
