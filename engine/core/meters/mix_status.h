#pragma once
// The clock and latency figures of the latest mix pass, as the level thread
// reads them for clients.
#include <cstdint>
#include <string>
#include <vector>

struct MixStatus {
    std::string clockSource = "none";  // "asio", "timer" or "none"; none until a pass has run
    std::string clockDevice;
    uint32_t sampleRate = 48000;
    uint32_t tickFrames = 0;
    float hwLatencyMs = 0.0f;
    float busLatencyMs = 0.0f;
    float hwEngineInternalMs = 0.0f;
    float busEngineInternalMs = 0.0f;
    float hwDspLatencyMs = 0.0f;
    float busDspLatencyMs = 0.0f;
    float hwTimingLatencyMs = 0.0f;
    float busTimingLatencyMs = 0.0f;
    float hwPersonaLatencyMs = 0.0f;
    float busPersonaLatencyMs = 0.0f;
    float busDriverLatencyMs = 0.0f;
    uint8_t busDriverLatencyKnown = 0;
    uint32_t personaActiveCount = 0;
    std::vector<int32_t> hwActiveStripIds;
    std::vector<float> hwActiveStripLatencies;
    std::vector<int32_t> busActiveStripIds;
    std::vector<float> busActiveStripLatencies;

    // Room so that building a status on the mix thread never allocates.
    void reserveForBuilding() {
        clockSource.reserve(16);
        clockDevice.reserve(256);
        hwActiveStripIds.reserve(12);
        hwActiveStripLatencies.reserve(12);
        busActiveStripIds.reserve(12);
        busActiveStripLatencies.reserve(12);
    }
};
