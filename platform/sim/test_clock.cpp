#include "platform/sim/test_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win/clock.h"

namespace {

// One thread's part in the manual counter: linked from its first wait on it
// until the thread ends. Each thread waits at most once at a time, so the
// record lives with the thread and a wait allocates nothing.
struct ThreadRecord {
    enum class State { unknown, waiting, awake };
    State state = State::unknown;
    int64_t due = 0;        // while waiting; ClockCondition::kNoDue for an untimed wait
    uint64_t ticket = 0;    // while waiting: the change it has seen
    uint64_t wokeIn = 0;    // while awake: the advance during which its wait ended
    std::thread::id owner;  // set when the record is linked
    ThreadRecord* next = nullptr;
    ThreadRecord* prev = nullptr;
    ~ThreadRecord();
};

struct Shared {
    std::mutex mutex;
    // Waiters, advance() and state changes of every ClockCondition meet here.
    std::condition_variable changed;
    ThreadRecord* threads = nullptr;  // guarded by mutex
    uint64_t advances = 0;            // guarded by mutex: numbers each advance() and its steps
};

// Never destroyed: threads may still wait while the process exits.
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

std::atomic<bool> manual{false};
std::atomic<int64_t> manualNow{0};
// Moves on every state change of a ClockCondition while the manual counter runs.
std::atomic<uint64_t> changeEpoch{0};
thread_local ThreadRecord thisThread;

void link(Shared& s, ThreadRecord& r) {
    r.owner = std::this_thread::get_id();
    r.prev = nullptr;
    r.next = s.threads;
    if (s.threads) s.threads->prev = &r;
    s.threads = &r;
}

void unlink(Shared& s, ThreadRecord& r) {
    if (r.prev) r.prev->next = r.next;
    else s.threads = r.next;
    if (r.next) r.next->prev = r.prev;
}

ThreadRecord::~ThreadRecord() {
    if (state == State::unknown) return;
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        unlink(s, *this);
    }
    s.changed.notify_all();  // an advance may be waiting for this thread
}

// A thread in a timed wait that nothing has ended yet: a change it has not
// seen will send it back to its caller, which may wait anew or not at all.
bool timed(const ThreadRecord& r) {
    return r.state == ThreadRecord::State::waiting && r.due != ClockCondition::kNoDue &&
           r.ticket == changeEpoch.load();
}

std::optional<int64_t> earliestDueLocked(const Shared& s) {
    std::optional<int64_t> earliest;
    for (const ThreadRecord* r = s.threads; r; r = r->next)
        if (timed(*r) && (!earliest || r->due < *earliest)) earliest = r->due;
    return earliest;
}

// The work of one step is done when no waiting thread is about to wake and
// every thread woken during the step is waiting again (or has ended).
bool settledLocked(const Shared& s) {
    for (const ThreadRecord* r = s.threads; r; r = r->next) {
        if (r->state == ThreadRecord::State::waiting &&
            (r->ticket != changeEpoch.load() || r->due <= manualNow.load()))
            return false;
        if (r->state == ThreadRecord::State::awake && r->wokeIn == s.advances) return false;
    }
    return true;
}

// Under the manual counter: returns when a ClockCondition changed after
// `ticket` was taken, when the counter reaches dueQpc, or when the test clock
// is removed.
// The first half of a wait: the thread counts as waiting from here on, so a
// caller that registers before it lets go of its own lock is never passed by
// an advance in between.
void registerWait(uint64_t ticket, int64_t dueQpc) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    ThreadRecord& r = thisThread;
    if (r.state == ThreadRecord::State::unknown) link(s, r);
    r.state = ThreadRecord::State::waiting;
    r.due = dueQpc;
    r.ticket = ticket;
    s.changed.notify_all();  // an advance may be waiting for this thread to wait again
}

void waitForChange(uint64_t ticket, int64_t dueQpc, bool registered = false) {
    if (!registered) registerWait(ticket, dueQpc);
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    ThreadRecord& r = thisThread;
    while (manual.load() && changeEpoch.load() == ticket && manualNow.load() < dueQpc) s.changed.wait(lock);
    r.state = ThreadRecord::State::awake;
    r.wokeIn = s.advances;
    s.changed.notify_all();  // an advance may be waiting for this thread
}

std::chrono::steady_clock::time_point steadyAt(int64_t qpc) {
    // The performance counter is CLOCK_MONOTONIC in 100-ns units, as is steady_clock here.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(qpc * 100));
}

}  // namespace

namespace TestClock {

void install() {
    std::lock_guard<std::mutex> lock(shared().mutex);
    manualNow.store(monotonicQpcNow());
    manual.store(true);
}

void uninstall() {
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        manual.store(false);
    }
    s.changed.notify_all();
}

bool installed() noexcept { return manual.load(std::memory_order_relaxed); }

int64_t now() noexcept { return manualNow.load(std::memory_order_acquire); }

void advance(int64_t ticks) {
    Shared& s = shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    const int64_t target = manualNow.load() + std::max<int64_t>(ticks, 0);
    for (;;) {
        ++s.advances;
        const int64_t step = std::min(earliestDueLocked(s).value_or(target), target);
        manualNow.store(std::max(step, manualNow.load()));
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return settledLocked(s); });
        if (manualNow.load() >= target) return;
    }
}

void advanceMs(int64_t milliseconds) { advance(milliseconds * (kQpcFrequency / 1000)); }

std::optional<int64_t> nextDue() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return earliestDueLocked(s);
}

bool inTimedWait(std::thread::id thread) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const ThreadRecord* r = s.threads; r; r = r->next)
        if (r->owner == thread) return timed(*r);
    return false;
}

size_t timedWaits() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t count = 0;
    for (const ThreadRecord* r = s.threads; r; r = r->next) count += timed(*r);
    return count;
}

void sleepUntil(int64_t dueQpc) {
    while (installed() && now() < dueQpc) waitForChange(changeEpoch.load(), dueQpc);
}

}  // namespace TestClock

uint64_t ClockCondition::ticket() const noexcept { return changeEpoch.load(); }

void ClockCondition::wait(std::unique_lock<std::mutex>& lock, uint64_t ticket, int64_t dueQpc) {
    if (TestClock::installed()) {
        registerWait(ticket, dueQpc);
        lock.unlock();
        waitForChange(ticket, dueQpc, true);
        lock.lock();
    } else if (dueQpc == kNoDue) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, steadyAt(dueQpc));
    }
}

void ClockCondition::notifyAll() {
    cv.notify_all();
    if (!TestClock::installed()) return;
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        changeEpoch.fetch_add(1);
    }
    s.changed.notify_all();
}
