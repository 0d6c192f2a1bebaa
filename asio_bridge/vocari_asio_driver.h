/*
 * Splits the driver into a COM object that the host counts references on and a separate
 * DriverState that does the streaming. The virtual methods are the host's entry points, and those
 * that touch streaming or buffers pass the state to the static functions. These take no object
 * pointer, so they can keep working on the state after the object is deleted.
 */
#pragma once
// The ASIO driver object hosts create through the class factory: 12 inputs
// (the six source lanes as stereo pairs), 12 outputs (the six buses), 32-bit
// float, 44100 or 48000 Hz, one internal clock.
#include <atomic>

#include "asio_bridge/driver_state.h"
#include "platform/win/asio.h"

class VocariAsioDriver final : public IASIO {
public:
    VocariAsioDriver();

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    // The last call stops streaming, frees the buffers and deletes the object, so the pointer must
    // not be used afterwards.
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

    // The moving half, on the state so the timing thread can outlive the object.
    static ASIOError start(DriverState& state);
    static ASIOError stop(DriverState& state);
    // Stops streaming itself before freeing, and may be called when nothing is allocated.
    static void disposeAll(DriverState& state);
    static void timingThread(DriverState* state);
    static bool readInputs(DriverState& state, uint32_t half, uint32_t hostRate);
    static bool writeOutputs(DriverState& state, uint32_t half, uint32_t hostRate, int64_t due);
    static bool readLane(DriverState& state, uint32_t source, uint32_t rate, uint32_t frames, uint64_t& position);
    static uint64_t queryLane(DriverState& state, uint32_t source, uint32_t hostRate, uint64_t writerPos);
    static bool primeSource(DriverState& state, uint32_t source, uint32_t hostRate);
    static int writeBusV2(DriverState& state, uint32_t bus, uint32_t rate, uint32_t stamped, uint32_t payloadBytes,
                          int64_t due);
    static bool openControlDevice(DriverState& state);

private:
    // Private, so outside code can neither delete the object nor put it on the stack; Release is
    // what destroys it.
    ~VocariAsioDriver();

    // Starts at one: the creator already holds a reference and owes one Release.
    std::atomic<ULONG> refs{1};
    // Allocated in the constructor and given up through its own release(), never deleted here.
    DriverState* state;
};
