/*
 * Answers a host's ASIO calls from a setup held by the driver and makes its audio blocks on a
 * thread that start launches. A host calls createBuffers, then start; from there callbackThread
 * picks a buffer half, fills the inputs with a sine and calls the host's bufferSwitch. One mutex
 * and one condition variable tie host calls, step and that thread together, and the thread gives
 * up the mutex while host code runs, so the host may call back in. stop, createBuffers,
 * disposeBuffers and the destructor share stopThread.
 */
#include "platform/sim_asio/sim_asio_driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/sim/call_log.h"
#include "platform/sim_asio/sim_asio_registry.h"
#include "platform/sim_asio/sim_asio_samples.h"

namespace {
constexpr double kPi = 3.14159265358979323846;

// %g keeps six significant digits, so 44100 is logged as "44100" without trailing zeros.
std::string rateText(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}
}  // namespace

// The rate is read through this->setup because the parameter of the same name has already been
// moved from. The registry receives a plain pointer and takes no reference, so being listed does
// not keep a driver alive.
SimAsioDriver::SimAsioDriver(SimAsioDriverSetup setup, const GUID& clsid)
    : setup(std::move(setup)), clsid(clsid), currentRate(this->setup.rate) {
    noticeSerial = lastSimAsioNoticeSerial(this->setup.name);
    simAsioRegistry().add(this);
    log("created");
}

// Runs from Release when the count reaches zero. The thread goes first because it uses the
// members, and a std::thread still joinable at its destruction would end the process. Until remove
// returns, acquire can still meet this pointer, and tryAddRef turns it down.
SimAsioDriver::~SimAsioDriver() {
    stopThread();
    simAsioRegistry().remove(this);
}

void SimAsioDriver::log(const std::string& line) { logSimCall("asio " + setup.name + ": " + line); }

// The first entry with the call's name decides; a call without an entry is not refused.
ASIOError SimAsioDriver::refusal(const char* call) const {
    for (const auto& [name, error] : setup.refusals)
        if (name == call) return error;
    return ASE_OK;
}

HRESULT SimAsioDriver::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // ASIO hosts commonly pass the driver's own CLSID as the interface id, so the setup decides
    // whether that is accepted.
    if (iid == IID_IUnknown || (setup.answersOwnClsid && iid == clsid)) {
        AddRef();
        *out = static_cast<IASIO*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG SimAsioDriver::AddRef() { return refs.fetch_add(1) + 1; }

// A plain increment could lift a count of 0 back to 1 while the object is being deleted. The
// exchange succeeds only if the count is still the value last seen; a failed try reloads `now`, so
// the loop ends once it reads zero.
bool SimAsioDriver::tryAddRef() {
    ULONG now = refs.load();
    while (now != 0)
        if (refs.compare_exchange_weak(now, now + 1)) return true;
    return false;
}

ULONG SimAsioDriver::Release() {
    // fetch_sub returns the count before the subtraction, so the last holder sees 1 - 1 = 0 and
    // deletes.
    const ULONG left = refs.fetch_sub(1) - 1;
    if (left == 0) {
        log("release");
        delete this;
    }
    return left;
}

ASIOBool SimAsioDriver::init(void*) {
    const bool ok = setup.initRefusal.empty();
    // Kept for getErrorMessage, which a host calls after a failed init; a successful init clears
    // it.
    lastError = ok ? "" : setup.initRefusal;
    log(std::string("init -> ") + (ok ? "true" : "false"));
    return ok ? ASIOTrue : ASIOFalse;
}

void SimAsioDriver::getDriverName(char* name) {
    log("getDriverName");
    if (!name) return;
    // The caller must provide 32 bytes. At most 31 are copied over the zeros, so a longer name is
    // cut and still terminated.
    std::memset(name, 0, 32);
    std::memcpy(name, setup.name.data(), std::min<size_t>(setup.name.size(), 31));
}

long SimAsioDriver::getDriverVersion() {
    log("getDriverVersion");
    return 1;
}

void SimAsioDriver::getErrorMessage(char* text) {
    log("getErrorMessage");
    if (!text) return;
    // As with the name, 124 bytes are cleared and at most 123 copied, which leaves the terminator
    // in place.
    std::memset(text, 0, 124);
    std::memcpy(text, lastError.data(), std::min<size_t>(lastError.size(), 123));
}

ASIOError SimAsioDriver::start() {
    const ASIOError error = refusal("start");
    std::unique_lock<std::mutex> lock(mutex);
    // Missing buffers matter only when no refusal is set up, so an injected error is reported even
    // before createBuffers.
    if (error == ASE_OK && !haveCallbacks) {
        lock.unlock();
        log("start -> not present (no buffers)");
        return ASE_InvalidMode;
    }
    // A driver already running answers ASE_OK, even with a refusal set up, and no second thread is
    // made.
    if (error != ASE_OK || running) {
        lock.unlock();
        log("start -> " + std::to_string(running ? ASE_OK : error));
        return running ? ASE_OK : error;
    }
    // The flags must be set before the thread exists, since a leftover quit from the last stop
    // would end it at once. The new thread then waits for the mutex until start lets go of it.
    running = true;
    quit = false;
    half = 0;
    thread = std::thread([this] { callbackThread(); });
    lock.unlock();
    log("start rate=" + rateText(currentRate) + " block=" + std::to_string(blockFrames));
    return ASE_OK;
}

ASIOError SimAsioDriver::stop() {
    const ASIOError error = refusal("stop");
    // The thread is ended even when a refusal is set up; the refusal only changes the answer.
    stopThread();
    log("stop -> " + std::to_string(error));
    return error;
}

// Takes the handle out under the mutex and joins after releasing it, because the callback thread
// needs the mutex to see quit. A repeated call finds an empty handle and has nothing to join.
// Callers must not hold the mutex.
void SimAsioDriver::stopThread() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        quit = true;
        ending.swap(thread);
    }
    // Cuts short the thread's wait for its next block and also frees a caller waiting in step.
    wake.notify_all();
    // The host may call stop from inside its callback; that thread cannot join itself.
    if (ending.joinable()) {
        if (ending.get_id() == std::this_thread::get_id()) ending.detach();
        else ending.join();
    }
}

ASIOError SimAsioDriver::getChannels(long* numInputChannels, long* numOutputChannels) {
    log("getChannels");
    if (numInputChannels) *numInputChannels = long(setup.inputs.size());
    if (numOutputChannels) *numOutputChannels = long(setup.outputs.size());
    return ASE_OK;
}

ASIOError SimAsioDriver::getLatencies(long* inputLatency, long* outputLatency) {
    log("getLatencies");
    // Before createBuffers there is no block size, so the preferred size stands in. The latency is
    // one block each way: 256 frames for 256-frame buffers.
    const long block = blockFrames ? blockFrames : setup.preferredSize;
    if (inputLatency) *inputLatency = block;
    if (outputLatency) *outputLatency = block;
    return ASE_OK;
}

ASIOError SimAsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) {
    log("getBufferSize");
    // refreshBufferSizes may replace these four on the callback thread; the lock keeps a host from
    // reading a mix of old and new.
    std::lock_guard<std::mutex> lock(mutex);
    if (minSize) *minSize = setup.minSize;
    if (maxSize) *maxSize = setup.maxSize;
    if (preferredSize) *preferredSize = setup.preferredSize;
    if (granularity) *granularity = setup.granularity;
    return ASE_OK;
}

ASIOError SimAsioDriver::canSampleRate(ASIOSampleRate rate) {
    ASIOError error = refusal("canSampleRate");
    // The match is exact: a rate counts only if the setup lists that very value.
    if (error == ASE_OK && std::find(setup.rates.begin(), setup.rates.end(), rate) == setup.rates.end())
        error = ASE_NoClock;
    log("canSampleRate " + rateText(rate) + " -> " + std::to_string(error));
    return error;
}

ASIOError SimAsioDriver::getSampleRate(ASIOSampleRate* rate) {
    const ASIOError error = refusal("getSampleRate");
    log("getSampleRate -> " + std::to_string(error));
    if (error != ASE_OK) return error;
    if (!rate) return ASE_InvalidParameter;
    *rate = currentRate;
    return ASE_OK;
}

ASIOError SimAsioDriver::setSampleRate(ASIOSampleRate rate) {
    ASIOError error = refusal("setSampleRate");
    if (error == ASE_OK && std::find(setup.rates.begin(), setup.rates.end(), rate) == setup.rates.end())
        error = ASE_NoClock;
    // With keepsRate set, the host is told ASE_OK although the rate stays as it was, which
    // getSampleRate then shows.
    if (error == ASE_OK && !setup.keepsRate) currentRate = rate;
    log("setSampleRate " + rateText(rate) + " -> " + std::to_string(error));
    return error;
}

ASIOError SimAsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources) {
    log("getClockSources");
    // numSources is the array's capacity on entry and the number written on return, so there must
    // be room for one entry.
    if (!clocks || !numSources || *numSources < 1) return ASE_InvalidParameter;
    *clocks = ASIOClockSource{0, -1, 0, ASIOTrue, "Internal"};
    *numSources = 1;
    return ASE_OK;
}

ASIOError SimAsioDriver::setClockSource(long reference) {
    log("setClockSource " + std::to_string(reference));
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

ASIOError SimAsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) return ASE_SPNotAdvancing;
    // Position 4294967808, which is 2^32 + 512, becomes hi 1 and lo 512. The mask keeps lo to 32
    // bits where long is wider.
    if (position) *position = ASIOSamples{static_cast<unsigned long>(samplePosition >> 32),
                                          static_cast<unsigned long>(samplePosition & 0xFFFFFFFFu)};
    if (timeStamp) *timeStamp = ASIOTimeStamp{0, 0};
    return ASE_OK;
}

// The host sets channel and isInput; they select the entry, and the rest is filled in. Inputs and
// outputs are numbered separately, each from 0.
ASIOError SimAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (!info) return ASE_InvalidParameter;
    const auto& list = info->isInput ? setup.inputs : setup.outputs;
    log(std::string("getChannelInfo ") + (info->isInput ? "in " : "out ") + std::to_string(info->channel));
    if (info->channel < 0 || info->channel >= long(list.size())) return ASE_InvalidParameter;
    const SimAsioChannel& c = list[size_t(info->channel)];
    info->type = c.type;
    info->channelGroup = 0;
    std::lock_guard<std::mutex> lock(mutex);
    // Active means that the current buffers include this channel, so every channel is inactive
    // again after disposeBuffers.
    info->isActive = ASIOFalse;
    for (const auto& b : buffers)
        if (bool(b.isInput) == bool(info->isInput) && b.channel == info->channel) info->isActive = ASIOTrue;
    std::memset(info->name, 0, sizeof info->name);
    std::memcpy(info->name, c.name.data(), std::min<size_t>(c.name.size(), 31));
    return ASE_OK;
}

// Checks the whole request and allocates into a local list first, so a refused call leaves the
// earlier buffers and a running thread as they were. On success the driver is stopped and the host
// must call start again.
ASIOError SimAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                       ASIOCallbacks* hostCallbacks) {
    ASIOError error = refusal("createBuffers");
    if (error == ASE_OK && (!bufferInfos || !hostCallbacks || numChannels < 1 || bufferSize < 1))
        error = ASE_InvalidParameter;
    // A size outside the range is ASE_InvalidMode, unlike malformed arguments, which are
    // ASE_InvalidParameter. Granularity is not checked.
    if (error == ASE_OK && (bufferSize < setup.minSize || bufferSize > setup.maxSize)) error = ASE_InvalidMode;
    std::vector<ChannelBuffer> made;
    for (long i = 0; error == ASE_OK && i < numChannels; ++i) {
        const ASIOBufferInfo& in = bufferInfos[i];
        const auto& list = in.isInput ? setup.inputs : setup.outputs;
        if (in.channelNum < 0 || in.channelNum >= long(list.size())) {
            error = ASE_InvalidParameter;
            break;
        }
        ChannelBuffer b;
        b.isInput = in.isInput != 0;
        b.channel = in.channelNum;
        b.type = list[size_t(in.channelNum)].type;
        // Types the driver cannot fill still get room for a 32-bit sample.
        const size_t bytes = std::max<size_t>(simAsioSampleBytes(b.type), 4);
        // Both halves start as zeros. A three-byte type with 256 frames gets 4 * 256 = 1024 bytes,
        // of which its samples take up 768.
        for (auto& h : b.halves) h.assign(bytes * size_t(bufferSize), 0);
        made.push_back(std::move(b));
    }
    log("createBuffers channels=" + std::to_string(numChannels) + " size=" + std::to_string(bufferSize) + " -> " +
        std::to_string(error));
    if (error != ASE_OK) return error;
    // Must come before the lock, as stopThread takes the same mutex, and before the old buffers
    // go, as the thread may be filling them.
    stopThread();
    std::lock_guard<std::mutex> lock(mutex);
    buffers = std::move(made);
    // Entry i of the host's array and of buffers describe the same channel. The pointers hold
    // until the next successful createBuffers or disposeBuffers.
    for (long i = 0; i < numChannels; ++i) {
        bufferInfos[i].buffers[0] = buffers[size_t(i)].halves[0].data();
        bufferInfos[i].buffers[1] = buffers[size_t(i)].halves[1].data();
    }
    // The table is copied, so the host's struct need not outlive this call, though the functions
    // must stay callable.
    callbacks = *hostCallbacks;
    haveCallbacks = true;
    blockFrames = bufferSize;
    return ASE_OK;
}

// Stops the thread before its buffers are freed. A second call in a row finds none and answers
// ASE_InvalidMode.
ASIOError SimAsioDriver::disposeBuffers() {
    stopThread();
    std::lock_guard<std::mutex> lock(mutex);
    const bool had = haveCallbacks;
    buffers.clear();
    haveCallbacks = false;
    blockFrames = 0;
    logSimCall("asio " + setup.name + ": disposeBuffers -> " + std::to_string(had ? ASE_OK : ASE_InvalidMode));
    return had ? ASE_OK : ASE_InvalidMode;
}

ASIOError SimAsioDriver::controlPanel() {
    log("controlPanel");
    return ASE_NotPresent;
}

ASIOError SimAsioDriver::future(long selector, void*) {
    log("future " + std::to_string(selector));
    return ASE_InvalidParameter;
}

ASIOError SimAsioDriver::outputReady() {
    // Called once per switch: counted, not logged.
    outputReadyCalls.fetch_add(1, std::memory_order_relaxed);
    return ASE_OK;
}

void* SimAsioDriver::buffer(long index, long h) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || index >= long(buffers.size()) || (h != 0 && h != 1)) return nullptr;
    return buffers[size_t(index)].halves[h].data();
}

// With stepsWanted at 5, step(3) sets the target to 8 and waits until stepsDone reaches it or the
// driver stops. A stalled step is done but not made, so one stall among the three gives 2. It must
// not be called from the callback thread, which is the one that advances stepsDone.
long SimAsioDriver::step(long switches) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!running || !setup.manualClock || switches < 1) return 0;
    const long madeBefore = stepsMade;
    const long target = stepsWanted + switches;
    stepsWanted = target;
    // Steppers and the callback thread wait on the same condition variable, so waking just one
    // could pick the wrong waiter.
    wake.notify_all();
    wake.wait(lock, [&] { return stepsDone >= target || !running; });
    return stepsMade - madeBefore;
}

// Runs on the callback thread without the mutex. A stepped clock looks at the description on each
// step, so a test's change counts from the next one; a free-running clock looks at most every 10
// ms. If the description is not found, the last stalled value stays. Notices go out during a stall
// too.
bool SimAsioDriver::stalledNow() {
    const auto now = std::chrono::steady_clock::now();
    // Reading the description each period would cost more than the switch.
    if (setup.manualClock || now >= nextConfigCheck) {
        nextConfigCheck = now + std::chrono::milliseconds(10);
        if (auto fresh = findSimAsioDriver(setup.name)) stalled = fresh->stalled;
        deliverNotices();
    }
    return stalled;
}

// Must run without the mutex: refreshBufferSizes takes it, and the host may call the driver from
// inside its callbacks.
void SimAsioDriver::deliverNotices() {
    for (const SimAsioNotice& n : simAsioNotices(setup.name, noticeSerial)) {
        // Moves forward only, whatever order the notices come in, so the next query starts after
        // the highest serial seen.
        noticeSerial = std::max(noticeSerial, n.serial);
        log("notice " + n.kind);
        // A host that asks again after the notice learns the sizes it announces.
        if (n.kind == "buffer-size") refreshBufferSizes();
        if (n.kind == "rate") {
            if (callbacks.sampleRateDidChange) callbacks.sampleRateDidChange(n.rate);
            continue;
        }
        // Any kind not named here is treated as a buffer size change.
        const long selector = n.kind == "reset"         ? kAsioResetRequest
                              : n.kind == "resync"      ? kAsioResyncRequest
                              : n.kind == "latencies"   ? kAsioLatenciesChanged
                                                        : kAsioBufferSizeChange;
        if (!callbacks.asioMessage) continue;
        // The host is first asked whether it handles the selector, and only an answer of 1 counts
        // as yes. Without it, reset, resync and latency notices are dropped.
        if (callbacks.asioMessage(kAsioSelectorSupported, selector, nullptr, nullptr) == 1)
            callbacks.asioMessage(selector, selector == kAsioBufferSizeChange ? blockFrames : 0, nullptr, nullptr);
        else if (selector == kAsioBufferSizeChange)  // the fallback the interface prescribes
            callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}

void SimAsioDriver::refreshBufferSizes() {
    const auto fresh = findSimAsioDriver(setup.name);
    if (!fresh) return;
    // Taken only after the description has been looked up, so host calls do not wait for that.
    std::lock_guard<std::mutex> lock(mutex);
    setup.minSize = fresh->minSize;
    setup.maxSize = fresh->maxSize;
    setup.preferredSize = fresh->preferredSize;
    setup.granularity = fresh->granularity;
}

// Writes one block of the same sine to each input. At 1000 Hz and a rate of 48000, step is 2 * pi
// / 48, about 0.131; 256 frames make 5.33 cycles, so the stored phase moves on by a third of a
// cycle, about 2.094.
void SimAsioDriver::fillInputs(long h) {
    const double step = 2.0 * kPi * setup.inputFrequency / currentRate;
    for (auto& b : buffers) {
        if (!b.isInput) continue;
        double p = phase;
        for (long i = 0; i < blockFrames; ++i, p += step)
            simAsioStoreSample(b.halves[h].data(), size_t(i), b.type, setup.inputLevel * std::sin(p));
    }
    // Advanced once, after all channels, so they stay in step and the next block continues the
    // wave without a jump. The fmod keeps the phase from growing and losing precision.
    phase = std::fmod(phase + step * double(blockFrames), 2.0 * kPi);
}

// Holds the mutex except while it checks for a stall, fills the inputs and calls the host. On
// leaving it marks outstanding steps as done, so they do not run after a later start.
void SimAsioDriver::callbackThread() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex);
    // Worked out once per thread: 256 frames at 48000 last about 5.33 ms. A rate set while running
    // changes the pace from the next start.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(blockFrames) / currentRate));
    auto due = Clock::now();
    while (!quit) {
        if (setup.manualClock) {
            wake.wait(lock, [&] { return quit || stepsDone < stepsWanted; });
        } else {
            // Counting from the last due time, not from now, keeps late wake-ups from adding up. A
            // lag of up to eight periods is caught up with switches that do not wait.
            due += period;
            if (due < Clock::now() - period * 8) due = Clock::now();  // after a long pause, no burst
            wake.wait_until(lock, due, [&] { return quit; });
        }
        if (quit) break;
        const long h = half;
        // Host code must not run under the mutex: a callback that calls stop or getSamplePosition
        // would block on it.
        lock.unlock();
        const bool switched = !stalledNow();
        if (switched) {
            fillInputs(h);
            if (callbacks.bufferSwitch) callbacks.bufferSwitch(h, ASIOTrue);
        }
        lock.lock();
        // A stalled period leaves the half and the position alone, so the next switch offers the
        // same half again.
        if (switched) {
            half ^= 1;
            samplePosition += uint64_t(blockFrames);
            ++stepsMade;
        }
        // Counted for a stall as well; otherwise step would wait forever on a stalled driver.
        if (setup.manualClock) ++stepsDone;
        wake.notify_all();
    }
    // A step waiting on a stopped driver gets its answer.
    stepsDone = stepsWanted;
    wake.notify_all();
}
