#include "platform/win/timer.h"

#include <time.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/sim/test_clock.h"
#include "platform/sim/thread_scheduling.h"
#include "platform/sim/timer_faults.h"
#include "platform/win/thread_start.h"

namespace {

constexpr int64_t kTicksPerMs = kQpcFrequency / 1000;
constexpr int64_t kFinalStretch = 2 * kTicksPerMs;

void sleepUntilQpc(int64_t qpc) {
    timespec ts{static_cast<time_t>(qpc / kQpcFrequency), static_cast<long>(qpc % kQpcFrequency) * 100};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A timer's clock runs on its own thread, which signals the object at each
// due time through the common wait state, so every wait call sees it.
class TimerObject final : public WaitableObject {
public:
    TimerObject(bool manual, bool highResolution) : manualReset(manual), highRes(highResolution) {
        worker = startThread([this] { run(); });
    }
    ~TimerObject() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notifyAll();
        worker.join();
    }

    bool isSignalled() const override { return signalled; }
    void consume() override {
        if (!manualReset) signalled = false;
    }

    void set(int64_t relativeTicks, int32_t periodMs) {
        std::lock_guard<std::mutex> lock(mutex);
        int64_t due = qpcNow() + (relativeTicks > 0 ? relativeTicks : 0);
        // A standard timer fires on the system tick (1 ms here), never early.
        if (!highRes) due = (due + kTicksPerMs - 1) / kTicksPerMs * kTicksPerMs;
        dueQpc = due;
        periodTicks = int64_t(periodMs) * kTicksPerMs;
        // Windows fires timers from the clock interrupt, ahead of every thread:
        // one armed by a thread in the real-time class fires from above it,
        // one armed by an ordinary thread stays ordinary.
        const int level = grantedRealtimePriority() > 0 ? kSimDeviceLevel : 0;
        if (level != workerLevel && setHelperThreadLevel(worker, level)) workerLevel = level;
        changeWaitState([this] { signalled = false; });
        wake.notifyAll();
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex);
        dueQpc = 0;
        wake.notifyAll();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const uint64_t ticket = wake.ticket();
            if (quit) return;
            if (dueQpc == 0) {
                wake.wait(lock, ticket);
                continue;
            }
            const int64_t now = qpcNow();
            if (now < dueQpc) {
                waitForDue(lock, ticket, now);
                continue;
            }
            if (const uint32_t lateMs = takeLateTimerFire()) {
                dueQpc = now + int64_t(lateMs) * kTicksPerMs;
                continue;
            }
            changeWaitState([this] { signalled = true; });
            if (periodTicks > 0) {
                // Missed periods are not queued: the timer stays signalled once.
                while (dueQpc <= now) dueQpc += periodTicks;
            } else {
                dueQpc = 0;
            }
        }
    }

    void waitForDue(std::unique_lock<std::mutex>& lock, uint64_t ticket, int64_t now) {
        if (TestClock::installed() || now < dueQpc - kFinalStretch) {
            wake.wait(lock, ticket, TestClock::installed() ? dueQpc : dueQpc - kFinalStretch);
            return;
        }
        // The last stretch is slept to the exact due time: a condition
        // wait overshoots by more than a frame on a busy machine.
        const int64_t due = dueQpc;
        lock.unlock();
        sleepUntilQpc(due);
        lock.lock();
    }

    const bool manualReset;
    const bool highRes;
    bool signalled = false;  // guarded by the common wait lock
    std::mutex mutex;
    ClockCondition wake;
    int64_t dueQpc = 0;  // 0: not armed
    int64_t periodTicks = 0;
    int workerLevel = 0;  // guarded by mutex
    bool quit = false;
    std::thread worker;
};

TimerObject* asTimer(HANDLE h) { return h ? dynamic_cast<TimerObject*>(h) : nullptr; }

}  // namespace

HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES*, LPCWSTR, DWORD flags, DWORD) {
    bool highRes = (flags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) != 0;
    if (DWORD error = highRes ? highResolutionTimerFault() : standardTimerFault()) {
        SetLastError(error);
        return nullptr;
    }
    return new TimerObject((flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0, highRes);
}

HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* attrs, BOOL manualReset, LPCWSTR name) {
    return CreateWaitableTimerExW(attrs, name, manualReset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0, TIMER_ALL_ACCESS);
}

BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion, void*,
                      BOOL) {
    TimerObject* timer = asTimer(h);
    if (!timer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!dueTime || completion || periodMs < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DWORD error = takeSetTimerFault()) {
        SetLastError(error);
        return FALSE;
    }
    timer->set(dueTime->QuadPart < 0 ? -dueTime->QuadPart : 0, periodMs);
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE h) {
    TimerObject* timer = asTimer(h);
    if (!timer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    timer->cancel();
    return TRUE;
}
