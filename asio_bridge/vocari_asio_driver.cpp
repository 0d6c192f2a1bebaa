/*
 * Answers an ASIO host's set-up calls and owns the memory that audio passes through. The instance
 * methods check the host's arguments, then read or change one shared DriverState, which the static
 * start and stop work on too. A host opens the control device with init, gets a pair of buffer
 * halves per channel from createBuffers, then starts. Teardown runs the other way: streaming stops
 * before pages are freed, and the last Release also closes the device and gives up the state.
 */
#include "asio_bridge/vocari_asio_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "asio_bridge/bridge_clsid.h"
#include "asio_bridge/module_counts.h"
#include "asio_bridge/time_base.h"
#include "platform/win/device_io.h"
#include "platform/win/virtual_memory.h"

namespace {

// Indexed by channel / 2 in getChannelInfo, so the order here decides which input pair carries
// which name.
const char* const kSourceNames[kBridgeSources] = {"Vocari Desktop", "Vocari Communications", "Vocari Cable 1",
                                                  "Vocari Cable 2", "Vocari Cable 3", "Vocari Cable 4"};

// Exact comparison works because both rates are whole numbers that a double holds exactly.
bool supportedRate(ASIOSampleRate rate) { return rate == 44100.0 || rate == 48000.0; }

// Cuts the text at maxChars and then adds the terminator, so the target needs maxChars + 1 bytes:
// 32 for a limit of 31.
void copyName(char* to, const char* from, size_t maxChars) {
    size_t length = std::min(std::strlen(from), maxChars);
    std::memcpy(to, from, length);
    to[length] = 0;
}

// ASIO passes 64-bit values as two 32-bit halves: 0x100000005 becomes hi 1 and lo 5.
void splitHalves(uint64_t value, ASIOSamples* out) {
    out->hi = static_cast<unsigned long>(value >> 32);
    out->lo = static_cast<unsigned long>(value & 0xFFFFFFFFu);
}

}  // namespace

VocariAsioDriver::VocariAsioDriver() : state(new DriverState) { g_objectCount.fetch_add(1); }

VocariAsioDriver::~VocariAsioDriver() { g_objectCount.fetch_sub(1); }

HRESULT VocariAsioDriver::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // ASIO hosts pass the driver's own class id as the interface id, so it is accepted beside
    // IUnknown.
    if (iid == IID_IUnknown || iid == kVocariAsioDriverClsid || iid == IID_IAsioCommon) {
        AddRef();
        *out = static_cast<IASIO*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG VocariAsioDriver::AddRef() { return refs.fetch_add(1) + 1; }

ULONG VocariAsioDriver::Release() {
    // fetch_sub returns the count before the subtraction, so just one caller sees zero and runs
    // the teardown.
    ULONG left = refs.fetch_sub(1) - 1;
    if (left != 0) return left;
    // The state goes last because the three steps before it still use it. It is released rather
    // than deleted, since the timing thread may still hold it.
    stop(*state);
    disposeAll(*state);
    closeDeviceAndEndEpisode(*state);
    state->release();
    delete this;
    return 0;
}

bool VocariAsioDriver::openControlDevice(DriverState& s) {
    s.device = CreateFileW(VOCARI_CONTROL_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    s.unstamped = false;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. The failed value stays in
    // the state, so a later init tries again.
    return s.device != INVALID_HANDLE_VALUE;
}

ASIOBool VocariAsioDriver::init(void*) {
    // A repeated init keeps the open handle; opening again would overwrite it and leak the first.
    if (state->device != INVALID_HANDLE_VALUE) return ASIOTrue;
    return openControlDevice(*state) ? ASIOTrue : ASIOFalse;
}

void VocariAsioDriver::getDriverName(char* name) {
    if (name) copyName(name, "Vocari", 31);
}

long VocariAsioDriver::getDriverVersion() { return 1; }

void VocariAsioDriver::getErrorMessage(char* text) {
    if (text) copyName(text, "Vocari", 123);
}

ASIOError VocariAsioDriver::start() { return start(*state); }

ASIOError VocariAsioDriver::stop() { return stop(*state); }

ASIOError VocariAsioDriver::getChannels(long* numInputChannels, long* numOutputChannels) {
    if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
    *numInputChannels = kBridgeChannels;
    *numOutputChannels = kBridgeChannels;
    return ASE_OK;
}

ASIOError VocariAsioDriver::getLatencies(long* inputLatency, long* outputLatency) {
    if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
    uint32_t rate = uint32_t(state->sampleRate.load());
    uint32_t frames = state->bufferFrames.load();
    *inputLatency = inputLatencyFrames(rate, frames);
    *outputLatency = outputLatencyFrames(rate, frames);
    return ASE_OK;
}

// createBuffers repeats the 64 and 1024 limits in its own check, so change both together.
ASIOError VocariAsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) {
    if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
    *minSize = 64;
    *maxSize = 1024;
    *preferredSize = 128;
    *granularity = 0;
    return ASE_OK;
}

ASIOError VocariAsioDriver::canSampleRate(ASIOSampleRate rate) { return supportedRate(rate) ? ASE_OK : ASE_NoClock; }

ASIOError VocariAsioDriver::getSampleRate(ASIOSampleRate* rate) {
    if (!rate) return ASE_InvalidParameter;
    *rate = state->sampleRate.load();
    return ASE_OK;
}

ASIOError VocariAsioDriver::setSampleRate(ASIOSampleRate rate) {
    if (!supportedRate(rate)) return ASE_NoClock;
    state->sampleRate.store(rate);
    // The rate is stored first, so a host that calls getSampleRate from inside this callback reads
    // the new one. The callback is null until createBuffers copies the host's table, and again
    // after disposal.
    if (state->callbacks.sampleRateDidChange) state->callbacks.sampleRateDidChange(rate);
    return ASE_OK;
}

ASIOError VocariAsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources) {
    if (!numSources) return ASE_InvalidParameter;
    // numSources carries the array's capacity in and the number of clocks out. With a null array
    // or no room, the host still learns the count.
    if (clocks && *numSources > 0) {
        clocks[0].index = 0;
        clocks[0].associatedChannel = 0;
        clocks[0].associatedGroup = 0;
        clocks[0].isCurrentSource = ASIOTrue;
        copyName(clocks[0].name, "Vocari Internal", 31);
    }
    *numSources = 1;
    return ASE_OK;
}

ASIOError VocariAsioDriver::setClockSource(long reference) {
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

ASIOError VocariAsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
    if (position) splitHalves(state->samplePosition.load(), position);
    if (timeStamp) {
        uint64_t ns = uint64_t(state->startMs.load()) * 1000000;
        int64_t frequency = state->qpcFrequency.load();
        int64_t start = state->startQpc.load();
        int64_t stamp = state->blockStamp.load();
        // Without a known frequency, or with a stamp older than the start, the time stays at the
        // start. Otherwise the elapsed counts are added: a start at 5000 ms and 480000 counts at
        // 10 MHz (48 ms) give 5048000000 ns.
        if (frequency > 0 && stamp >= start) ns += uint64_t(nanosecondsForCounts(stamp - start, frequency));
        splitHalves(ns, timeStamp);
    }
    return ASE_OK;
}

ASIOError VocariAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (!info || info->channel < 0 || info->channel >= kBridgeChannels) return ASE_InvalidParameter;
    long channel = info->channel;
    info->isActive = ASIOTrue;
    // Two neighbouring channels form a stereo group. Channel 5 is group 2, right side: "Vocari
    // Cable 1 R" as an input, "Vocari Bus 3 R" as an output.
    info->channelGroup = channel / 2;
    info->type = ASIOSTFloat32LSB;
    char side = channel % 2 == 0 ? 'L' : 'R';
    char name[64];
    if (info->isInput) std::snprintf(name, sizeof name, "%s %c", kSourceNames[channel / 2], side);
    else std::snprintf(name, sizeof name, "Vocari Bus %ld %c", channel / 2 + 1, side);
    copyName(info->name, name, 31);
    return ASE_OK;
}

void VocariAsioDriver::disposeAll(DriverState& s) {
    // Streaming stops before the pages go, because the switches use them. Callers that have
    // already stopped come through here too, so stop must accept a repeated call.
    stop(s);
    for (int c = 0; c < kBridgeChannels; ++c) {
        for (int half = 0; half < 2; ++half) {
            if (s.inputs[c][half]) VirtualFree(s.inputs[c][half], 0, MEM_RELEASE);
            if (s.outputs[c][half]) VirtualFree(s.outputs[c][half], 0, MEM_RELEASE);
            // Cleared pointers let disposal run again, or after a half-finished createBuffers,
            // without freeing a page twice.
            s.inputs[c][half] = nullptr;
            s.outputs[c][half] = nullptr;
        }
    }
    if (s.scratch) VirtualFree(s.scratch, 0, MEM_RELEASE);
    s.scratch = nullptr;
    // Taken only after stop returns; callers must not hold this lock, as std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard<std::mutex> guard(s.lock);
    s.bufferInfos = nullptr;
    s.callbacks = ASIOCallbacks{};
}

ASIOError VocariAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                          ASIOCallbacks* callbacks) {
    if (!bufferInfos || !callbacks || bufferSize < 64 || bufferSize > 1024 || numChannels < 1 || numChannels > 24)
        return ASE_InvalidParameter;
    // Comes after the argument check, so a call refused there leaves the existing buffers as they
    // were.
    disposeAll(*state);
    {
        // The scope ends before the loop because the failure paths below call disposeAll, which
        // takes the same lock. The callbacks are copied, but bufferInfos is kept as a pointer into
        // the host's array.
        std::lock_guard<std::mutex> guard(state->lock);
        state->bufferInfos = bufferInfos;
        state->bufferFrames.store(uint32_t(bufferSize));
        state->callbacks = *callbacks;
    }
    for (long i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        if (info.channelNum < 0 || info.channelNum >= kBridgeChannels) {
            disposeAll(*state);
            return ASE_InvalidParameter;
        }
        // A reference to the channel's pair of pointers, so storing through table changes the
        // state itself.
        float* (&table)[2] = info.isInput ? state->inputs[info.channelNum] : state->outputs[info.channelNum];
        for (int half = 0; half < 2; ++half) {
            // Four bytes per 32-bit float sample: 128 frames need 512 bytes for each half.
            void* pages = VirtualAlloc(nullptr, size_t(bufferSize) * 4, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
            if (!pages) {
                disposeAll(*state);
                return ASE_NoMemory;
            }
            // Committed pages read as zero but are not yet in memory: zeroed
            // here, their faults are the host's thread's, not the first switches'.
            std::memset(pages, 0, size_t(bufferSize) * 4);
            if (table[half]) VirtualFree(table[half], 0, MEM_RELEASE);
            table[half] = static_cast<float*>(pages);
            info.buffers[half] = pages;
        }
    }
    // Eight bytes per frame plus a fixed 40: 128 frames take 1064 bytes.
    const size_t scratchBytes = size_t(bufferSize) * 8 + 40;
    state->scratch =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, scratchBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!state->scratch) {
        disposeAll(*state);
        return ASE_NoMemory;
    }
    std::memset(state->scratch, 0, scratchBytes);
    return ASE_OK;
}

ASIOError VocariAsioDriver::disposeBuffers() {
    disposeAll(*state);
    return ASE_OK;
}

ASIOError VocariAsioDriver::controlPanel() { return ASE_OK; }

// No selector is supported, so both arguments are ignored.
ASIOError VocariAsioDriver::future(long, void*) { return ASE_NotPresent; }

ASIOError VocariAsioDriver::outputReady() { return ASE_OK; }
