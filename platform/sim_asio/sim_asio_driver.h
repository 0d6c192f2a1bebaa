#pragma once
// One simulated ASIO driver as a host holds it: it answers every call from
// its machine.json description, logs each call to the simulator's call log,
// and, once started, switches buffers on a callback thread of its own, paced
// by its own clock or stepped by a test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_asio_drivers.h"
#include "platform/win/asio.h"

class SimAsioDriver final : public IASIO {
public:
    SimAsioDriver(SimAsioDriverSetup setup, const GUID& clsid);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* text) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate rate) override;
    ASIOError getSampleRate(ASIOSampleRate* rate) override;
    ASIOError setSampleRate(ASIOSampleRate rate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    const std::string& name() const { return setup.name; }
    // AddRef unless the count already reached zero.
    bool tryAddRef();
    // Runs up to `switches` buffer switches on the callback thread and waits
    // for them; the number made.
    long step(long switches);
    // Channel `index` (inputs first, in the host's createBuffers order) half h.
    void* buffer(long index, long half);

private:
    ~SimAsioDriver();

    struct ChannelBuffer {
        bool isInput = false;
        long channel = 0;
        long type = 0;
        std::vector<uint8_t> halves[2];
    };

    void log(const std::string& line);
    // The injected error of a call, or ASE_OK.
    ASIOError refusal(const char* call) const;
    void callbackThread();
    bool switchBuffers();
    void fillInputs(long half);
    void deliverNotices();
    void refreshBufferSizes();
    bool stalledNow();
    void stopThread();

    std::atomic<ULONG> refs{1};
    SimAsioDriverSetup setup;
    GUID clsid;
    std::string lastError;
    double currentRate;

    std::mutex mutex;  // the fields below, between host calls and the callback thread
    std::condition_variable wake;
    std::vector<ChannelBuffer> buffers;
    ASIOCallbacks callbacks{};
    bool haveCallbacks = false;
    long blockFrames = 0;
    bool running = false;
    bool quit = false;
    long stepsWanted = 0;  // steps asked for by tests (stepped clock)
    long stepsDone = 0;    // steps the callback thread has taken, switched or not
    long stepsMade = 0;    // buffer switches made
    long half = 0;
    uint64_t samplePosition = 0;
    double phase = 0;
    uint64_t noticeSerial = 0;  // the last notice delivered (callback thread)
    bool stalled = false;       // callback thread
    std::chrono::steady_clock::time_point nextConfigCheck{};
    std::thread thread;
    std::atomic<uint64_t> outputReadyCalls{0};
};
