#pragma once
// One audio endpoint of the simulated machine at run time: its description,
// state, sample clock, and the device thread that runs while streams are
// started. Each engine period the thread produces a
// capture period from the endpoint's source, or mixes every render stream,
// feeds loopback streams, the tap and a contributing module, and signals
// event-driven streams.
#include <atomic>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/audio_source.h"
#include "platform/sim/endpoint_provider.h"
#include "platform/sim/fault_table.h"
#include "platform/sim/stream_core.h"
#include "platform/sim/test_clock.h"
#include "platform/sim/wav_file.h"
#include "platform/win/clock.h"

class SimEndpoint {
public:
    SimEndpoint(const EndpointSpec& description, std::shared_ptr<EndpointAudio> audio, std::shared_ptr<FaultTable> faults);
    ~SimEndpoint();
    SimEndpoint(const SimEndpoint&) = delete;
    SimEndpoint& operator=(const SimEndpoint&) = delete;

    const std::string id;
    const WideString wideId;
    const EDataFlow flow;

    std::shared_ptr<const EndpointSpec> description() const;
    DWORD state() const { return currentState.load(std::memory_order_acquire); }
    bool removed() const { return isRemoved.load(std::memory_order_acquire); }
    // Changes whenever open streams become invalid (state change, format change, removal).
    uint64_t incarnation() const { return currentIncarnation.load(std::memory_order_acquire); }
    FaultTable& faults() { return *faultTable; }

    // Applies a new description; returns the property keys whose values changed
    // and sets stateChanged when the state did.
    std::vector<PROPERTYKEY> update(const EndpointSpec& description, std::shared_ptr<EndpointAudio> audio, bool& stateChanged);
    void markRemoved();

    void startStream(const std::shared_ptr<StreamCore>& stream);
    void stopStream(StreamCore* stream);

private:
    // The device thread, playing periods from the device position `position`.
    void run(uint64_t position);
    void processPeriod(uint64_t position, uint32_t frames, LONGLONG qpc);
    uint32_t enginePeriodLocked() const;
    LONGLONG qpcAtLocked(double position) const;
    DeviceClock clockLocked() const { return {basePosition, baseQpc, effectiveRate}; }
    void invalidateLocked();
    void ensureThreadLocked();
    bool wantsThreadLocked() const;
    void prepareBuffersLocked();

    mutable std::mutex mutex;
    ClockCondition wake;
    std::shared_ptr<const EndpointSpec> current;
    std::shared_ptr<EndpointAudio> contributed;
    std::shared_ptr<const AudioSource> source;
    std::shared_ptr<FaultTable> faultTable;
    std::atomic<DWORD> currentState;
    std::atomic<uint64_t> currentIncarnation{1};
    std::atomic<bool> isRemoved{false};

    // Sample clock: position basePosition at baseQpc, nominal rate x (1 + ppm / 10^6).
    double basePosition = 0.0;
    LONGLONG baseQpc = 0;
    double effectiveRate = 48000.0;

    std::vector<std::shared_ptr<StreamCore>> running;
    std::vector<float> periodBuffer;
    WavWriter tap;
    std::string refusedTap;
    uint32_t tapPeriods = 0;
    std::thread worker;
    bool workerRunning = false;
    // On the manual counter a stream's start returns only once the worker
    // waits for its first period: an advance never outruns a thread that is
    // still coming up, which would then deliver the periods it missed at once.
    bool workerParked = false;
    std::condition_variable parkedChanged;
    bool stopping = false;
};

// Frames of a period (100-ns units) at a rate, rounded to the nearest frame.
uint32_t framesForDuration(REFERENCE_TIME duration, uint32_t rate);
