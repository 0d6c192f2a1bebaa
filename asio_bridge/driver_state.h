#pragma once
// The driver's working record. It is reference-counted apart from the COM
// object so that a timing thread still running after the host's last Release
// keeps what it reads alive.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/bus_protocol.h"
#include "platform/win/asio.h"
#include "platform/win/handles.h"
#include "platform/win/module.h"

constexpr int kBridgeChannels = 12;
constexpr int kBridgeSources = 6;
constexpr int kBridgeBuses = 6;

struct SourceLane {
    uint64_t readPos = 0;
    bool needsPrime = true;
    bool waitForFill = false;
    int64_t waitStamp = 0;
    uint64_t writerPosSeen = 0;
    uint64_t anchorPos = 0;
    uint64_t framesSinceAnchor = 0;
    bool anchored = false;
};

struct DriverState {
    DriverState();
    ~DriverState();

    std::atomic<uint32_t> refs{1};

    // Read by host threads while the timing thread runs.
    std::atomic<double> sampleRate{48000.0};
    std::atomic<uint32_t> bufferFrames{128};

    std::mutex lock;
    ASIOBufferInfo* bufferInfos = nullptr;
    ASIOCallbacks callbacks{};
    float* inputs[kBridgeChannels][2] = {};
    float* outputs[kBridgeChannels][2] = {};
    uint8_t* scratch = nullptr;

    // Time base; getSamplePosition reads these from the host's thread.
    std::atomic<int64_t> qpcFrequency{0};
    std::atomic<int64_t> startQpc{0};
    std::atomic<uint32_t> startMs{0};
    std::atomic<int64_t> blockStamp{0};
    std::atomic<uint64_t> samplePosition{0};
    int64_t leadTicks = 0;

    // Run control.
    bool running = false;
    HANDLE stopEvent = nullptr;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    std::atomic<uint32_t> threadEnded{0};
    HMODULE pinnedModule = nullptr;
    bool hostSupportsOverload = false;
    uint32_t bufferIndex = 0;

    HANDLE device = INVALID_HANDLE_VALUE;
    bool unstamped = false;

    SourceLane lanes[kBridgeSources];

    std::atomic<uint32_t> errorCount{0};
    std::atomic<uint32_t> lastError{0};
    std::atomic<uint32_t> m_shortReads{0};
    std::atomic<uint64_t> shortFramesTotal{0};
    bool shortReadLogged = false;
    std::atomic<uint32_t> m_reanchorCount{0};
    std::atomic<uint64_t> reanchorDroppedBlocks{0};
    std::atomic<uint32_t> primeCount{0};
    std::atomic<uint32_t> primeFailures{0};
    uint32_t shortReadsThisBlock = 0;
    std::atomic<uint32_t> overloadMessages{0};
    std::atomic<uint32_t> resetRequests{0};
    bool inEpisode = false;

    void retain() { refs.fetch_add(1); }
    // The last reference stops, disposes, closes and frees the state.
    void release();

    void recordError(uint32_t error) {
        lastError.store(error);
        errorCount.fetch_add(1);
    }
};

// 0 no refusal episode, 1 one is open and its driver lives, 2 its driver is gone.
extern std::atomic<uint32_t> g_refusalEpisode;

// Closes the device and ends this driver's episode as a dying driver does.
void closeDeviceAndEndEpisode(DriverState& state);
