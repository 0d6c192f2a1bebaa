// Starting and stopping the timing thread. Both run under the state's lock
// so that a host calling from several threads sees one run at a time.
#include <cstring>

#include "asio_bridge/bridge_log.h"
#include "asio_bridge/time_base.h"
#include "asio_bridge/vocari_asio_driver.h"
#include "platform/win/clock.h"
#include "platform/win/mm_timer.h"
#include "platform/win/sync.h"
#include "platform/win/process_env.h"
#include "platform/win/module.h"
#include "platform/win/threads.h"

namespace {

bool hasBuffers(float* const (&halves)[2]) { return halves[0] || halves[1]; }

void closeDevice(DriverState& s) {
    if (s.device != INVALID_HANDLE_VALUE) CloseHandle(s.device);
    s.device = INVALID_HANDLE_VALUE;
}

// A refusal here means the driver would drop this connection's audio for the
// whole run, so the host hears of it now rather than through silence.
ASIOError probeBuses(DriverState& s, uint32_t rate) {
    // The probe carries no audio. Result 2 sets unstamped and ends the loop without a refusal, and
    // the run then uses the older request.
    for (uint32_t b = 0; b < kBridgeBuses && !s.unstamped; ++b) {
        if (!hasBuffers(s.outputs[2 * b]) && !hasBuffers(s.outputs[2 * b + 1])) continue;
        int result = VocariAsioDriver::writeBusV2(s, b, rate, 0, 0, 0);
        if (result == 1) {
            bridgeLog("[VocariAsioBridge] start() refused: bus %lu has no slot for this connection (refusal 0x%08lx).\n",
                      static_cast<unsigned long>(b + 1), static_cast<unsigned long>(s.lastError.load()));
            // With the handle closed, the next start() opens a new one instead of reusing the
            // refused connection.
            closeDevice(s);
            return ASE_HWMalfunction;
        }
    }
    return ASE_OK;
}

// primeSource reads at the lane's own rate, so a second read of one frame at the host's rate is
// needed to show that this rate is served too.
ASIOError probeSources(DriverState& s, uint32_t rate) {
    for (uint32_t src = 0; src < kBridgeSources; ++src) {
        if (!hasBuffers(s.inputs[2 * src]) && !hasBuffers(s.inputs[2 * src + 1])) continue;
        uint64_t position = 0;
        bool ok = VocariAsioDriver::primeSource(s, src, rate);
        if (ok) {
            // The read advances a local copy; the lane's own position stays put, and resetRun has
            // it primed afresh anyway.
            position = s.lanes[src].readPos;
            ok = VocariAsioDriver::readLane(s, src, rate, 1, position);
        }
        if (!ok) {
            s.recordError(GetLastError());
            bridgeLog("[VocariAsioBridge] start() refused: source %lu has no 44.1 kHz read lane for this connection "
                      "(refusal 0x%08lx).\n",
                      static_cast<unsigned long>(src + 1), static_cast<unsigned long>(s.lastError.load()));
            closeDevice(s);
            return ASE_HWMalfunction;
        }
    }
    return ASE_OK;
}

bool askHostOverloadSupport(DriverState& s) {
    // The callback is optional, and an answer other than 1 counts as no support.
    return s.callbacks.asioMessage && s.callbacks.asioMessage(kAsioSelectorSupported, kAsioOverload, nullptr, nullptr) == 1;
}

// Must finish before the timing thread exists, since that thread takes its schedule from these
// values. Read positions need no reset because needsPrime makes the first read set them.
void resetRun(DriverState& s) {
    s.samplePosition.store(0);
    for (SourceLane& lane : s.lanes) {
        lane.needsPrime = true;
        lane.anchored = false;
    }
    s.shortReadLogged = false;
    LARGE_INTEGER frequency{}, now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    s.qpcFrequency.store(frequency.QuadPart);
    s.startQpc.store(now.QuadPart);
    s.startMs.store(timeGetTime());
    s.blockStamp.store(now.QuadPart);
    // For 128 frames the lead is 6 + 18 = 24 ms, which is 240000 counts at a frequency of 10 MHz.
    s.leadTicks = leadTicksFor(s.bufferFrames.load(), frequency.QuadPart);
}

// Waits for a previous run's thread unless the caller is that thread.
bool reapOldThread(DriverState& s) {
    if (!s.thread) return true;
    // A host callback may stop and restart the driver from the timing thread, which would then
    // wait for itself; start() answers ASE_InvalidMode instead.
    if (GetCurrentThreadId() == s.threadId) return false;
    WaitForSingleObject(s.thread, INFINITE);
    CloseHandle(s.thread);
    s.thread = nullptr;
    if (s.stopEvent) CloseHandle(s.stopEvent);
    s.stopEvent = nullptr;
    return true;
}

// The library must outlive the timing thread's code even when the host frees
// it the moment the last object is gone; the thread drops this as it ends.
HMODULE pinLibrary() {
    HMODULE module = nullptr;
    auto anAddressInside = reinterpret_cast<LPCWSTR>(&pinLibrary);
    // Without the unchanged-refcount flag this call adds a reference to the library, which must be
    // given back once.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, anAddressInside, &module)) return nullptr;
    return module;
}

DWORD runTimingThread(void* parameter) {
    auto* state = static_cast<DriverState*>(parameter);
    // Copied first, because timingThread may free the state.
    HMODULE pin = state->pinnedModule;
    VocariAsioDriver::timingThread(state);  // drops the thread's reference on the state
    // Freeing and exiting in one system call matters: after a plain FreeLibrary the code to return
    // to might already be unmapped.
    if (pin) FreeLibraryAndExitThread(pin, 0);
    return 0;
}

}  // namespace

// Everything that can refuse the run comes before the run's state is reset, and the thread comes
// last. A call while running changes nothing and succeeds.
ASIOError VocariAsioDriver::start(DriverState& s) {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.running) return ASE_OK;
    if (!reapOldThread(s)) return ASE_InvalidMode;
    if (s.device == INVALID_HANDLE_VALUE && !openControlDevice(s)) return ASE_InvalidMode;
    if (!s.bufferInfos || !s.callbacks.bufferSwitch || !s.scratch) return ASE_InvalidMode;
    uint32_t rate = uint32_t(s.sampleRate.load());
    if (ASIOError refused = probeBuses(s, rate); refused != ASE_OK) return refused;
    if (rate != 48000) {
        if (ASIOError refused = probeSources(s, rate); refused != ASE_OK) return refused;
    }
    s.hostSupportsOverload = askHostOverloadSupport(s);
    s.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!s.stopEvent) {
        closeDevice(s);
        return ASE_NoMemory;
    }
    resetRun(s);
    s.pinnedModule = pinLibrary();
    s.running = true;
    s.threadEnded.store(0);
    // This reference belongs to the thread and is taken before it exists; timingThread releases it
    // at its end.
    s.retain();
    DWORD threadId = 0;
    // Created suspended so that the handle and thread id are stored before the thread can call the
    // host, whose callbacks may lead back into stop().
    s.thread = CreateThread(nullptr, 0, runTimingThread, &s, CREATE_SUSPENDED, &threadId);
    if (!s.thread) {
        // No thread will release this reference, so it is taken back here, and the rest of the
        // setup is undone with it.
        s.refs.fetch_sub(1);
        if (s.pinnedModule) FreeLibrary(s.pinnedModule);
        s.pinnedModule = nullptr;
        closeDevice(s);
        CloseHandle(s.stopEvent);
        s.stopEvent = nullptr;
        s.running = false;
        return ASE_NoMemory;
    }
    s.threadId = threadId;
    ResumeThread(s.thread);
    return ASE_OK;
}

// Handles are taken under the lock but waited for outside it, because a thread just starting needs
// the same lock to fetch its stop event. The device stays open for the next start().
ASIOError VocariAsioDriver::stop(DriverState& s) {
    HANDLE taken = nullptr;
    HANDLE takenEvent = nullptr;
    bool onTimingThread = GetCurrentThreadId() == s.threadId;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.running) {
            SetEvent(s.stopEvent);
            s.running = false;
        }
        // When a callback stops the run from the timing thread, the handles stay in place for a
        // later stop() or start() to collect. Once threadEnded is set, the thread is only dropping
        // its reference and may take them itself.
        if (s.thread && (!onTimingThread || s.threadEnded.load())) {
            taken = s.thread;
            s.thread = nullptr;
            takenEvent = s.stopEvent;
            s.stopEvent = nullptr;
        }
    }
    if (taken) {
        // On the timing thread the handle is closed without waiting, as the wait would never end.
        if (!onTimingThread) WaitForSingleObject(taken, INFINITE);
        CloseHandle(taken);
    }
    if (takenEvent) CloseHandle(takenEvent);
    return ASE_OK;
}
