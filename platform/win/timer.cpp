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
// On the real clock the timer's own thread settles it this long after the
// due time: the waits that name it settle it at the due time themselves, so
// the thread only tidies a timer nobody waited for. Settling a millisecond
// late, it woke above a block thread that re-arms its timer every block once
// or twice per block; a second late, it wakes about once a second while the
// timer keeps being re-armed. On the test clock it keeps the due time, where
// tests expect its wait.
constexpr int64_t kSettleLag = 1000 * kTicksPerMs;

int64_t settleLag() { return TestClock::installed() ? 0 : kSettleLag; }

void sleepUntilQpc(int64_t qpc) {
    timespec ts{static_cast<time_t>(qpc / kQpcFrequency), static_cast<long>(qpc % kQpcFrequency) * 100};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A timer is signalled from its due time on. A wait that names it sleeps to
// that time itself (signalsAt) and settles the timer when it wakes; the
// timer's own thread settles it for nobody in particular, waking waiters only
// when no wait got there first.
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

    bool isSignalled() const override {
        return signalled || (armedDue <= qpcNow() && !lateTimerFirePending());
    }
    void consume() override {
        settle(qpcNow());
        if (!manualReset) signalled = false;
    }
    // While a held-back fire waits to be taken, its waiters sleep until the
    // timer's own thread moves the due time on.
    int64_t signalsAt() const override { return lateTimerFirePending() ? kNotArmed : armedDue; }

    void set(int64_t relativeTicks, int32_t periodMs) {
        std::lock_guard<std::mutex> lock(mutex);
        int64_t due = qpcNow() + (relativeTicks > 0 ? relativeTicks : 0);
        // A standard timer fires on the system tick (1 ms here), never early.
        if (!highRes) due = (due + kTicksPerMs - 1) / kTicksPerMs * kTicksPerMs;
        dueQpc = due;
        const int64_t period = int64_t(periodMs) * kTicksPerMs;
        // Windows fires timers from the clock interrupt, ahead of every thread:
        // one armed by a thread in the real-time class fires from above it,
        // one armed by an ordinary thread stays ordinary.
        const int level = grantedRealtimePriority() > 0 ? kSimDeviceLevel : 0;
        if (level != workerLevel && setHelperThreadLevel(worker, level)) workerLevel = level;
        changeWaitState([this, due, period] {
            signalled = false;
            armedDue = due;
            armedPeriod = period;
        });
        // A thread that will wake before the new settling time anyway is
        // left asleep.
        if (TestClock::installed() || due + settleLag() < wakesAt) wake.notifyAll();
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex);
        dueQpc = 0;
        changeWaitState([this] { armedDue = kNotArmed; });
        wake.notifyAll();
    }

private:
    static constexpr int64_t kNotArmed = INT64_MAX;

    // Under the wait lock: a due time that has passed becomes the signal.
    // Missed periods are not queued: the timer stays signalled once.
    bool settle(int64_t now) {
        if (armedDue > now) return false;
        signalled = true;
        if (armedPeriod > 0) {
            while (armedDue <= now) armedDue += armedPeriod;
        } else {
            armedDue = kNotArmed;
        }
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const uint64_t ticket = wake.ticket();
            if (quit) return;
            if (dueQpc == 0) {
                wakesAt = ClockCondition::kNoDue;
                wake.wait(lock, ticket);
                continue;
            }
            const int64_t now = qpcNow();
            if (now < dueQpc + settleLag()) {
                waitForDue(lock, ticket, now);
                continue;
            }
            // A machine too busy to fire timers on time: the due time moves
            // on, and waits that name the timer see it unsignalled until then.
            if (const int64_t late = holdFireBack(now)) {
                dueQpc = late;
                continue;
            }
            struct Step {
                TimerObject* timer;
                int64_t now, next;
            } step{this, now, kNotArmed};
            changeWaitStateIf(
                [](void* c) {
                    auto* st = static_cast<Step*>(c);
                    const bool fired = st->timer->settle(st->now);
                    st->next = st->timer->armedDue;
                    return fired;
                },
                &step);
            dueQpc = step.next == kNotArmed ? 0 : step.next;
        }
    }

    // Takes a held-back fire and moves the due time past it in one step under
    // the wait lock, and answers the new due time (0 when none was held
    // back). A wait that looked between the two would see no fire pending
    // and the due time passed, and fire on time after all.
    int64_t holdFireBack(int64_t now) {
        if (!lateTimerFirePending()) return 0;
        struct Hold {
            TimerObject* timer;
            int64_t now, late;
        } hold{this, now, 0};
        changeWaitStateIf(
            [](void* c) {
                auto* h = static_cast<Hold*>(c);
                const uint32_t lateMs = takeLateTimerFire();
                if (lateMs == 0) return false;
                h->late = h->now + int64_t(lateMs) * kTicksPerMs;
                h->timer->armedDue = h->late;
                return true;
            },
            &hold);
        return hold.late;
    }

    void waitForDue(std::unique_lock<std::mutex>& lock, uint64_t ticket, int64_t now) {
        const int64_t settleAt = dueQpc + settleLag();
        if (TestClock::installed() || now < settleAt - kFinalStretch) {
            wakesAt = TestClock::installed() ? settleAt : settleAt - kFinalStretch;
            wake.wait(lock, ticket, wakesAt);
            return;
        }
        // The last stretch is slept to the exact time: a condition wait
        // overshoots by more than a frame on a busy machine.
        const int64_t due = settleAt;
        wakesAt = due;
        lock.unlock();
        sleepUntilQpc(due);
        lock.lock();
    }

    const bool manualReset;
    const bool highRes;
    // Guarded by the common wait lock.
    bool signalled = false;
    int64_t armedDue = kNotArmed;
    int64_t armedPeriod = 0;
    std::mutex mutex;
    ClockCondition wake;
    int64_t dueQpc = 0;  // guarded by mutex; 0: the thread has nothing to wait for
    // Guarded by mutex: when the thread's present sleep ends at the latest.
    int64_t wakesAt = ClockCondition::kNoDue;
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
