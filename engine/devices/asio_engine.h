#pragma once
// The host of one other maker's ASIO driver: it loads the driver named under
// HKLM SOFTWARE\ASIO, starts it at the engine's rate and moves audio between
// the driver's buffers and one ring per driver channel in the driver's
// buffer-switch callback. Also the driver list, the start-up probe and the
// name rules that pair drivers and their channels with endpoints.
// Host operations run on the device thread; the callbacks on the driver's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/asio_host_log.h"
#include "engine/devices/asio_driver_info.h"
#include "engine/devices/sample_ring.h"
#include "platform/win/asio.h"
#include "platform/win/handles.h"
#include "platform/win/registry.h"

// The driver the host last refused because none of its buffer sizes can be
// staged; clients see it in the levels message.
struct AsioBufferRefusal {
    bool refused = false;
    std::string driver;
    int32_t minSize = 0, preferredSize = 0, maxSize = 0, granularity = 0;
};

class AsioEngine {
public:
    // ---- The driver list and the start-up probe ----
    static std::vector<AsioDriverInfo> enumerateDrivers();
    // The key's "CLSID" text, empty when absent or too long.
    static WideString readClsid(HKEY key);
    // 0 not installed, 1 registered but cannot be created, 2 created and released.
    // Needs a COM apartment on the calling thread.
    static int probeAsio4All(const std::vector<AsioDriverInfo>& drivers);
    static bool isAsio4All(const std::string& name);

    // ---- Name rules: drivers and channel pairs for an endpoint ----
    static std::vector<std::string> nameTokens(const std::string& name);
    static bool isStopWord(const std::string& token);
    static bool namesShareToken(const std::string& a, const std::string& b);
    static std::vector<std::string> matchingDrivers(const std::vector<AsioDriverInfo>& drivers,
                                                    const std::string& endpointName);
    // Length of the longest channel-name stem found in the endpoint's name, or 0.
    static int channelPairScore(const std::string& first, const std::string& second, const std::string& endpointName);
    static bool nameContains(const std::string& text, const std::string& part);
    // Pair indices over the loaded driver's channel infos (host running), or -1.
    int inputPairByChannelNames(const std::string& endpointName) const;
    int outputPairByChannelNames(const std::string& endpointName) const;
    int inputPairForName(const std::string& driverName, const std::string& endpointName) const;
    int outputPairForName(const std::string& endpointName) const;
    // A channel's name (UTF-8) and whether it exists, for the published pairs.
    std::string inputChannelName(int channel) const;

    // ---- The host ----
    AsioEngine();
    ~AsioEngine();
    AsioEngine(const AsioEngine&) = delete;
    AsioEngine& operator=(const AsioEngine&) = delete;

    bool open(const std::string& name);
    bool loadDriver(const std::string& name);
    bool start(double rate);
    bool initBuffers();
    void stop();
    void close();
    void onBufferSwitch(long half);

    // Sample conversions in the driver's types; other types read as 0 and are never written.
    static float readSample(const void* buffer, size_t index, long type);
    static void convertSample(void* buffer, size_t index, long type, float value);
    static bool isConvertedType(long type);
    // The buffer size start would use for these driver figures, 0 for none.
    static int32_t chooseBlockSize(int32_t minSize, int32_t maxSize, int32_t preferredSize, int32_t granularity);

    // ---- Accessors for the mix thread ----
    bool isInputChannelUsable(int channel) const;
    void readInputPair(int a, int b, float* destA, float* destB, int n, int& readA, int& readB);
    uint64_t inputOverflowFramesOf(int channel) const;
    uint64_t outputUnderrunFramesOf(int output) const;
    void rearmOutput(int output);
    bool isOutputRearmed(int output) const;
    uint64_t outputRingCapacity(int output) const;
    uint64_t outputRingFill(int output) const;
    uint64_t outputRingSpace(int output) const;
    // The mix thread's side of an output ring.
    SampleRing* outputRing(int output);
    // Mix thread, the rings' only writer: as many samples as fit; the number written.
    uint64_t writeOutputRing(int output, const float* samples, uint64_t count);

    AsioBufferRefusal copyRefusal();
    // Empties the event log and the channel table (before a restart or a release).
    void clearHostLog();
    const AsioHostLog& log() const { return *hostLog; }
    // Records that the engine lets the driver go because nothing uses it.
    void recordReleased(const std::string& name);

    // ---- State (device thread writes; see each field) ----
    IASIO* driver = nullptr;
    bool running = false;
    int32_t inputChannels = 0, outputChannels = 0;
    int32_t minSize = 0, maxSize = 0, preferredSize = 0;
    uint32_t inputRingCapacity = 0;
    int32_t granularity = 0;
    double sampleRate = 48000.0;
    std::string driverName;

    std::mutex refusalMutex;
    AsioBufferRefusal refusal;

    std::atomic<bool> resetPending{false};
    HANDLE bufferEvent = nullptr;
    std::vector<ASIOBufferInfo> bufferInfos;
    std::vector<ASIOChannelInfo> channelInfos;
    std::vector<std::unique_ptr<SampleRing>> inputRings, outputRings;
    ASIOCallbacks callbacks{};

    std::atomic<uint64_t> callbacksEntered{0};
    uint64_t callbacksAtStart = 0;
    std::atomic<uint64_t> callbacksDone{0};
    std::atomic<uint64_t> lastSignalledCallback{0};
    std::atomic<uint64_t> badSizeSwitches{0};
    std::atomic<uint64_t> resetRequests{0}, rateChanges{0}, resyncRequests{0}, latencyChanges{0};
    std::atomic<uint64_t> undecodedOutputFrames{0};
    // Readers on other threads: drivers loaded over the host's life, and
    // whether one runs now (the device thread keeps both beside `running`).
    std::atomic<uint64_t> driverLoads{0};
    std::atomic<bool> active{false};
    std::unique_ptr<std::atomic<uint64_t>[]> inputOverflowFrames;
    std::unique_ptr<std::atomic<uint64_t>[]> outputUnderrunFrames;
    std::unique_ptr<std::atomic<uint8_t>[]> outputArmed;
    std::unique_ptr<std::atomic<uint32_t>[]> rearmGeneration;
    std::unique_ptr<std::atomic<uint32_t>[]> seenGeneration;
    int32_t counterInputs = 0, counterOutputs = 0;
    uint32_t counterGeneration = 0;
    uint32_t ringGeneration = 0;
    std::unique_ptr<AsioHostLog> hostLog;

private:
    void recordEvent(uint16_t code, std::initializer_list<uint64_t> args = {}, const char* text1 = nullptr,
                     const char* text2 = nullptr, double extra0 = 0, double extra1 = 0);
    void clearBuffersAndRings();
    void sizeCounters();
    void switchInputs(long half, int frames);
    void switchOutputs(long half, int frames);

    float scratch[8192];
};

// The host the static driver callbacks reach; null when there is none.
extern std::atomic<AsioEngine*> asioHostInstance;

// "Vocari" for the system's own bridge; otherwise the name without " ASIO
// Driver" or " ASIO" at its end.
std::string asioDisplayName(const std::string& name);
// A channel name of at most 32 bytes (up to its first zero): UTF-8 as it is,
// otherwise read in the system's ANSI code page; empty when neither works.
std::string asioChannelNameToUtf8(const char* bytes, size_t length);
