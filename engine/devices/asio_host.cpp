// Loading, starting, stopping and releasing the hosted driver, with an event
// for every step so the reasons for a driver that will not run reach the log.
#include <algorithm>
#include <cstring>

#include "engine/base/text_env.h"
#include "engine/devices/asio_engine.h"
#include "platform/win/com.h"
#include "platform/win/handles.h"
#include "platform/win/sync.h"

// ASIO callbacks carry no user pointer, so this is how they find their host. The constructor sets
// it and the destructor clears it.
std::atomic<AsioEngine*> asioHostInstance{nullptr};

namespace {
constexpr int32_t kLargestBlock = 8192;
// Channels beyond this many run normally but get no line in the logged channel table.
constexpr uint32_t kChannelLines = 512;
constexpr double kRateTolerance = 0.001;

// Negative figures keep their two's complement bits, so a granularity of -1 is logged as 64 one
// bits.
uint64_t signedArg(int64_t value) { return uint64_t(value); }

// Carries a double through an integer event field bit for bit, without rounding.
uint64_t realBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Rounds up to a power of two: 1920 gives 2048, and 2048 stays 2048.
uint64_t ringCapacity(uint64_t atLeast) {
    uint64_t size = 1;
    while (size < atLeast) size <<= 1;
    return size;
}
}  // namespace

AsioEngine::AsioEngine() : hostLog(std::make_unique<AsioHostLog>()) {
    std::memset(static_cast<void*>(hostLog.get()), 0, sizeof(AsioHostLog));
    asioHostInstance.store(this);
}

// Closes first, so callbacks can still find the host while the driver is being stopped. The
// exchange clears the pointer only if it still names this host, leaving a later host's
// registration alone.
AsioEngine::~AsioEngine() {
    close();
    AsioEngine* self = this;
    asioHostInstance.compare_exchange_strong(self, nullptr);
}

void AsioEngine::recordEvent(uint16_t code, std::initializer_list<uint64_t> args, const char* text1,
                             const char* text2, double extra0, double extra1) {
    EngineEvent* e = pushEngineEvent(hostLog->log, code, args, text1, text2);
    // When no event could be pushed, the two extra values are dropped with it.
    if (!e) return;
    e->extra0 = realBits(extra0);
    e->extra1 = realBits(extra1);
}

// The channel table refers to an event by sequence number, so it is emptied together with the
// events.
void AsioEngine::clearHostLog() {
    initEventLog(hostLog->log);
    hostLog->channelTableSequence = 0;
    hostLog->channelTableCount = 0;
}

// Goes from name to registry key, CLSID text, CLSID and object, with an event of its own for each
// step that can fail. On success driver holds the one reference that close, or a failed open,
// releases.
bool AsioEngine::loadDriver(const std::string& name) {
    const WideString wide = toWide(name);
    HKEY key = nullptr;
    if (wide.empty() ||
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\ASIO\\" + wide).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        recordEvent(46, {}, name.c_str());
        return false;
    }
    std::string clsidText;
    toUtf8(readClsid(key), clsidText);
    RegCloseKey(key);
    if (clsidText.empty()) {
        recordEvent(47, {}, name.c_str());
        return false;
    }
    CLSID clsid{};
    if (FAILED(CLSIDFromString(toWide(clsidText).c_str(), &clsid))) {
        recordEvent(48, {}, clsidText.c_str());
        return false;
    }
    void* object = nullptr;
    // By the interface's convention the driver's interface id is its CLSID.
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    // Some drivers do not answer to their CLSID as an interface; they are asked for IUnknown
    // instead, and the pointer is used as IASIO all the same.
    if (hr == E_NOINTERFACE) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    if (!object) {
        recordEvent(49, {uint64_t(uint32_t(hr))}, name.c_str());
        return false;
    }
    driver = static_cast<IASIO*>(object);
    driverLoads.fetch_add(1, std::memory_order_relaxed);
    recordEvent(50, {}, name.c_str(), clsidText.c_str());
    return true;
}

// Leaves the driver loaded and initialised but not running; start does the rest. A driver already
// held is closed first, and a reset request meant for it is dropped.
bool AsioEngine::open(const std::string& name) {
    if (driver) close();
    resetPending.exchange(false);
    // Set before loading, so it names the last driver tried even when open fails.
    driverName = name;
    if (!loadDriver(name)) return false;
    if (!driver->init(nullptr)) {
        char message[256] = {};
        driver->getErrorMessage(message);
        // Cuts the driver's message to 127 characters, and ends it even if the driver did not.
        message[127] = 0;
        recordEvent(51, {}, name.c_str(), message);
        // A driver that fails init is released here, so driver is non-null only after a successful
        // open.
        driver->Release();
        driver = nullptr;
        return false;
    }
    long ins = 0, outs = 0;
    driver->getChannels(&ins, &outs);
    inputChannels = int32_t(ins);
    outputChannels = int32_t(outs);
    recordEvent(52, {signedArg(inputChannels), signedArg(outputChannels)});
    long mn = 0, mx = 0, pref = 0, gran = 0;
    driver->getBufferSize(&mn, &mx, &pref, &gran);
    minSize = int32_t(mn);
    maxSize = int32_t(mx);
    preferredSize = int32_t(pref);
    granularity = int32_t(gran);
    recordEvent(53, {signedArg(minSize), signedArg(preferredSize), signedArg(maxSize)});
    return true;
}

// Settles the rate, then the block size, then buffers and rings, then the event, and starts the
// driver last, since callbacks may come from that moment on. Each failure undoes what was built
// before it and leaves the driver loaded, so start can be tried again. Already running counts as
// success, whatever rate is asked.
bool AsioEngine::start(double rate) {
    if (!driver) return false;
    if (running) return true;
    if (driver->canSampleRate(rate) != ASE_OK) {
        recordEvent(56, {}, nullptr, nullptr, rate);
        return false;
    }
    if (driver->setSampleRate(rate) != ASE_OK) {
        recordEvent(57, {}, nullptr, nullptr, rate);
        return false;
    }
    double confirmed = 0;
    if (driver->getSampleRate(&confirmed) != ASE_OK) {
        recordEvent(58);
        return false;
    }
    // A driver can accept a rate and still run at another, so the rate it reports back decides, to
    // within 0.001 Hz.
    if (std::abs(confirmed - rate) > kRateTolerance) {
        recordEvent(59, {}, nullptr, nullptr, confirmed, rate);
        return false;
    }
    sampleRate = confirmed;

    long mn = 0, mx = 0, pref = 0, gran = 0;
    // The figures may have changed since open, and an earlier start may have replaced
    // preferredSize with its own choice. If the driver prefers 16384 and 8192 was chosen last
    // time, this restores 16384 so the choice is made afresh.
    if (driver->getBufferSize(&mn, &mx, &pref, &gran) == ASE_OK &&
        (mn != minSize || mx != maxSize || pref != preferredSize || gran != granularity)) {
        minSize = int32_t(mn);
        maxSize = int32_t(mx);
        preferredSize = int32_t(pref);
        granularity = int32_t(gran);
        recordEvent(53, {signedArg(minSize), signedArg(preferredSize), signedArg(maxSize)});
    }
    const int32_t block = chooseBlockSize(minSize, maxSize, preferredSize, granularity);
    if (block == 0) {
        recordEvent(66, {signedArg(minSize), signedArg(preferredSize), signedArg(maxSize), signedArg(granularity),
                         uint64_t(kLargestBlock)});
        // Other threads read the refusal through copyRefusal, so it is replaced whole under the
        // lock.
        std::lock_guard<std::mutex> lock(refusalMutex);
        refusal = AsioBufferRefusal{true, driverName, minSize, preferredSize, maxSize, granularity};
        return false;
    }
    if (block != preferredSize) {
        recordEvent(65, {signedArg(block), signedArg(preferredSize)});
        // From here on preferredSize is the size in use: createBuffers, the ring sizes and each
        // buffer switch take it from here.
        preferredSize = block;
    }
    if (!initBuffers()) return false;
    // Auto-reset and initially unset: each signal releases one wait. It must exist before the
    // driver starts, because the switch signals it.
    bufferEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!bufferEvent) {
        recordEvent(60, {uint64_t(GetLastError())});
        driver->disposeBuffers();
        clearBuffersAndRings();
        return false;
    }
    // Marks where this run begins, as callbacksEntered keeps counting across restarts.
    callbacksAtStart = callbacksEntered.load();
    const ASIOError started = driver->start();
    if (started != ASE_OK) {
        recordEvent(61, {signedArg(started)});
        CloseHandle(bufferEvent);
        bufferEvent = nullptr;
        // The driver gives up its buffers before the infos that hold their addresses are cleared.
        driver->disposeBuffers();
        clearBuffersAndRings();
        return false;
    }
    running = true;
    active.store(true, std::memory_order_relaxed);
    recordEvent(62, {signedArg(preferredSize)}, nullptr, nullptr, sampleRate);
    std::lock_guard<std::mutex> lock(refusalMutex);
    // A successful start withdraws only this driver's own refusal; one recorded for another driver
    // stays visible.
    if (refusal.refused && refusal.driver == driverName) refusal = AsioBufferRefusal{};
    return true;
}

// Only for when no buffer switch can run, since the switch uses these vectors without a lock.
void AsioEngine::clearBuffersAndRings() {
    bufferInfos.clear();
    channelInfos.clear();
    inputRings.clear();
    outputRings.clear();
    inputRingCapacity = 0;
}

// Creates the driver's buffers, reads the channel descriptions, then builds the rings and
// counters. It must finish before the driver starts, as the switch relies on all of them. Inputs
// take entries 0 to inputChannels - 1 and outputs follow; the switch finds its entries by the same
// order.
bool AsioEngine::initBuffers() {
    const int32_t total = inputChannels + outputChannels;
    bufferInfos.assign(size_t(std::max(total, 0)), ASIOBufferInfo{});
    channelInfos.assign(size_t(std::max(total, 0)), ASIOChannelInfo{});
    for (int32_t i = 0; i < total; ++i) {
        const bool isInput = i < inputChannels;
        bufferInfos[size_t(i)].isInput = isInput ? ASIOTrue : ASIOFalse;
        // Channel numbers restart at 0 for the outputs: with 2 inputs, entry 3 is output channel
        // 1.
        bufferInfos[size_t(i)].channelNum = isInput ? i : i - inputChannels;
    }
    // Kept in a member because the driver holds on to the pointer for as long as its buffers
    // exist.
    callbacks = ASIOCallbacks{
        [](long half, ASIOBool) {
            if (AsioEngine* host = asioHostInstance.load()) host->onBufferSwitch(half);
        },
        [](ASIOSampleRate rate) {
            AsioEngine* host = asioHostInstance.load();
            if (!host) return;
            // A report of the rate already in use is ignored. Any other, zero or negative
            // included, asks for a reset.
            if (rate > 0 && std::abs(rate - host->sampleRate) <= kRateTolerance) return;
            host->rateChanges.fetch_add(1);
            host->resetPending.store(true);
        },
        [](long selector, long value, void*, double*) -> long {
            // May be null, so the answers below do not depend on it; only the counters and the
            // reset flag do.
            AsioEngine* host = asioHostInstance.load();
            switch (selector) {
                case kAsioSelectorSupported:
                    return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioResyncRequest ||
                                   value == kAsioLatenciesChanged
                               ? 1
                               : 0;
                case kAsioEngineVersion: return 2;
                case kAsioResetRequest:
                    // Only sets a flag: the driver must not be stopped or released from inside its
                    // own callback.
                    if (host) host->resetRequests.fetch_add(1), host->resetPending.store(true);
                    return 1;
                case kAsioResyncRequest:
                    if (host) host->resyncRequests.fetch_add(1), host->resetPending.store(true);
                    return 1;
                case kAsioLatenciesChanged:
                    // Counted only; new latencies need no restart here.
                    if (host) host->latencyChanges.fetch_add(1);
                    return 1;
                default: return 0;
            }
        },
        [](ASIOTime* params, long half, ASIOBool) -> ASIOTime* {
            // The time-info form of the switch does the same work as the plain one and hands the
            // driver's structure back unchanged.
            if (AsioEngine* host = asioHostInstance.load()) host->onBufferSwitch(half);
            return params;
        }};
    const ASIOError created = driver->createBuffers(bufferInfos.data(), total, preferredSize, &callbacks);
    if (created != ASE_OK) {
        recordEvent(54, {signedArg(created)});
        driver->disposeBuffers();
        bufferInfos.clear();
        channelInfos.clear();
        return false;
    }
    for (int32_t i = 0; i < total; ++i) {
        ASIOChannelInfo& info = channelInfos[size_t(i)];
        // getChannelInfo is told through these two fields which channel to describe, so they are
        // filled in first.
        info.channel = bufferInfos[size_t(i)].channelNum;
        info.isInput = bufferInfos[size_t(i)].isInput;
        driver->getChannelInfo(&info);
        // The description itself is kept for every channel, as the switch needs its sample type;
        // only the log line is skipped.
        if (uint32_t(i) >= kChannelLines) continue;
        AsioChannelLine& line = hostLog->channels[i];
        std::memset(line.name, 0, sizeof line.name);
        // Copies at most 31 bytes and stops at the first zero, so a name the driver left
        // unterminated is not read past its end.
        std::memcpy(line.name, info.name, strnlen(info.name, 31));
        line.sampleType = uint32_t(info.type);
        line.isInput = info.isInput ? 1 : 0;
    }
    EngineEvent* described = pushEngineEvent(hostLog->log, 55, {signedArg(total)});
    // Ties the table to the event that announces it. If that event could not be pushed, the table
    // is marked empty.
    hostLog->channelTableSequence = described ? described->seq : 0;
    hostLog->channelTableCount = described ? std::min<uint32_t>(uint32_t(total), kChannelLines) : 0;

    inputRings.clear();
    outputRings.clear();
    ++ringGeneration;
    const uint64_t block = uint64_t(preferredSize);
    for (int32_t i = 0; i < inputChannels; ++i) {
        inputRings.push_back(std::make_unique<SampleRing>());
        // Four blocks but at least 1440 samples, rounded up: a block of 480 gives 1920 and so
        // 2048, while 256 gives 1440 and also 2048.
        inputRings.back()->reset(ringCapacity(std::max<uint64_t>(4 * block, 1440)), false, 0);
    }
    for (int32_t o = 0; o < outputChannels; ++o) {
        outputRings.push_back(std::make_unique<SampleRing>());
        // Two blocks but at least 4096 samples: a block of 480 gives 4096, and 8192 gives 16384.
        outputRings.back()->reset(ringCapacity(std::max<uint64_t>(2 * block, 4096)), false, 0);
    }
    // All input rings have the same size, so the first speaks for the rest.
    inputRingCapacity = inputRings.empty() ? 0 : uint32_t(inputRings.front()->capacity());
    sizeCounters();
    return true;
}

void AsioEngine::sizeCounters() {
    // With unchanged channel counts the arrays are kept, so overflow and underrun totals carry on
    // across a restart. A change starts them from zero and raises counterGeneration.
    const bool reallocate = !inputOverflowFrames || counterInputs != inputChannels || counterOutputs != outputChannels;
    if (reallocate) {
        // At least one element each, so the arrays exist even for a driver without inputs or
        // outputs.
        const size_t ins = size_t(std::max(inputChannels, 1)), outs = size_t(std::max(outputChannels, 1));
        inputOverflowFrames = std::make_unique<std::atomic<uint64_t>[]>(ins);
        outputUnderrunFrames = std::make_unique<std::atomic<uint64_t>[]>(outs);
        outputArmed = std::make_unique<std::atomic<uint8_t>[]>(outs);
        rearmGeneration = std::make_unique<std::atomic<uint32_t>[]>(outs);
        seenGeneration = std::make_unique<std::atomic<uint32_t>[]>(outs);
        ++counterGeneration;
        counterInputs = inputChannels;
        counterOutputs = outputChannels;
    }
    // Every start begins disarmed and with pending rearm requests taken as done, so the silence
    // before the first full block is not counted as an underrun.
    for (int32_t o = 0; o < counterOutputs; ++o) {
        outputArmed[o].store(0);
        seenGeneration[o].store(rearmGeneration[o].load());
    }
}

// Stops the driver first, so that no switch is using the buffers, rings or event when they are
// removed. The driver stays loaded and can be started again.
void AsioEngine::stop() {
    if (!driver || !running) return;
    driver->stop();
    driver->disposeBuffers();
    clearBuffersAndRings();
    if (bufferEvent) CloseHandle(bufferEvent);
    bufferEvent = nullptr;
    running = false;
    active.store(false, std::memory_order_relaxed);
    recordEvent(63);
}

// Stops a running driver before giving up its reference. Without a driver it does nothing, so
// repeated calls are harmless. The counters stay, sized by counterInputs and counterOutputs rather
// than the channel counts zeroed here.
void AsioEngine::close() {
    if (running) stop();
    if (!driver) return;
    driver->Release();
    driver = nullptr;
    inputChannels = 0;
    outputChannels = 0;
    recordEvent(64);
}

void AsioEngine::recordReleased(const std::string& name) { recordEvent(40, {}, name.c_str()); }

// Returns a copy made under the lock, so the caller never sees a half-replaced refusal.
AsioBufferRefusal AsioEngine::copyRefusal() {
    std::lock_guard<std::mutex> lock(refusalMutex);
    return refusal;
}
