/*
 * Implements events, named mutexes and the waits on handles. Unnamed events are guarded by one
 * process-wide lock; setting one wakes the waiters through a shared condition, and each then looks
 * at its own handles again. Named events live in shared memory and bypass that lock with atomics
 * and a futex, so that other processes can set and await them. Named mutexes are file locks that
 * are tried, not waited for. WaitForMultipleObjects checks the handles and chooses the path: the
 * condition for in-process objects, a kernel wait for a single external object, and polling
 * otherwise.
 */
#include "platform/win/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/sim/event_faults.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_shared_memory.h"
#include "platform/sim/sim_state_files.h"
#include "platform/sim/test_clock.h"
#include "platform/win/clock.h"
#include "platform/win/named_event_wakes.h"
#include "platform/win/process_object.h"
#include "platform/win/text.h"

namespace {

// One lock serves all in-process waitable objects, so a wait on several handles can test and
// consume them as one step.
std::mutex& waitLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: a thread that has just ended its wait state may still be
// signalling it while the process exits or its library unloads.
ClockCondition& waitWake() {
    alignas(ClockCondition) static unsigned char storage[sizeof(ClockCondition)];
    static ClockCondition* cv = new (storage) ClockCondition;
    return *cv;
}

// Neither isSignalled nor consume takes a lock: the caller holds waitLock from the test to the
// consume, or two waiters could take the same auto-reset signal.
class EventObject final : public WaitableObject {
public:
    EventObject(bool manual, bool initial) : manualReset(manual), signalled(initial) {}
    bool isSignalled() const override { return signalled; }
    void consume() override {
        if (!manualReset) signalled = false;
    }
    bool manualReset;
    bool signalled;
};

// Cross-process named mutex: an exclusive flock on a file in the sim root.
// "Exists" means another process holds it.
class NamedMutexObject final : public KernelObject {
public:
    explicit NamedMutexObject(int fd) : fd(fd) {}
    ~NamedMutexObject() override {
        // Closing the file's last descriptor drops its flock, so destroying the owner's object
        // frees the mutex. The kernel does the same when a process dies.
        if (fd >= 0) close(fd);
    }
    int fd;
};

std::string mutexFileName(LPCWSTR name) {
    std::string utf8;
    int n = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    utf8.resize(n > 0 ? static_cast<size_t>(n) : 1);
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, name, -1, utf8.data(), n, nullptr, nullptr);
    // The converted length counts the terminator, which is cut here: "Global\App" converts to 11
    // characters, is cut to 10 and ends as "Global_App". A failed conversion leaves an empty
    // string.
    utf8.resize(utf8.size() - 1);
    std::string safe;
    for (char c : utf8) safe.push_back((c == '\\' || c == '/') ? '_' : c);
    return safe;
}

// The shared page of a named event: the futex word first, then whether it
// resets by hand, then how many threads (of any process) sleep on the word.
struct NamedEventWords {
    // 1 when set, 0 when not. Waiters sleep only while it is 0.
    std::atomic<uint32_t> signalled;
    // Written by the creating process and not changed afterwards, so it is no atomic.
    uint32_t manualReset;
    std::atomic<uint32_t> sleepers;
};

// Counts wake calls made to the kernel, not sets: a set that finds no sleeper leaves it unchanged.
std::atomic<uint64_t> namedWakesIssued{0};

class NamedEventObject final : public ExternalWaitable {
public:
    NamedEventObject(NamedEventWords* words, std::string shmName, bool owner)
        : words(words), shmName(std::move(shmName)), owner(owner) {}
    ~NamedEventObject() override {
        munmap(words, sizeof(NamedEventWords));
        // Only the name goes away. Processes that have the page mapped go on sharing it, but a
        // later open by name no longer finds it.
        if (owner) shm_unlink(shmName.c_str());
    }
    bool tryAcquire() override {
        if (words->manualReset) return words->signalled.load(std::memory_order_acquire) != 0;
        uint32_t expected = 1;
        // Swapping 1 for 0 in one atomic step lets a single waiter of any process take an
        // auto-reset signal.
        return words->signalled.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    bool waitAcquire(DWORD milliseconds) override;
    // A set is on the mix thread's path: with nobody asleep on the word the
    // kernel has no one to wake, so no call is made. The store and the
    // sleepers' count are ordered against the waiter's count and the kernel's
    // re-read of the word, so a sleeper either sees the set or is counted.
    void set() {
        words->signalled.store(1, std::memory_order_seq_cst);
        if (words->sleepers.load(std::memory_order_seq_cst) == 0) return;
        namedWakesIssued.fetch_add(1, std::memory_order_relaxed);
        // The futex is not marked private, so sleepers in other processes are reached. All of them
        // wake even for an auto-reset event; one wins tryAcquire and the others go back to sleep.
        syscall(SYS_futex, &words->signalled, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    void reset() { words->signalled.store(0, std::memory_order_release); }

    NamedEventWords* words;
    std::string shmName;
    bool owner;
};

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Tries, sleeps, and tries again after each return from the kernel. A wake, a signal, a time-out
// and an already changed word are therefore handled alike, and the call's result is not needed. A
// wait of 0 ms makes exactly one try.
bool NamedEventObject::waitAcquire(DWORD milliseconds) {
    const int64_t due = milliseconds == INFINITE ? INT64_MAX : monotonicNs() + int64_t(milliseconds) * 1000000;
    for (;;) {
        if (tryAcquire()) return true;
        const int64_t left = due - monotonicNs();
        if (left <= 0) return false;
        timespec wait{};
        timespec* timeout = nullptr;
        if (due != INT64_MAX) {
            // With 1500 ms left this gives 1 s and 500000000 ns. FUTEX_WAIT takes a relative time,
            // so the remainder is worked out anew in each round.
            wait.tv_sec = left / 1000000000;
            wait.tv_nsec = left % 1000000000;
            timeout = &wait;
        }
        words->sleepers.fetch_add(1, std::memory_order_seq_cst);
        // The kernel puts the thread to sleep only if the word is still 0, so a set that lands
        // after tryAcquire is not slept through.
        syscall(SYS_futex, &words->signalled, FUTEX_WAIT, 0, timeout, nullptr, 0);
        words->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Processes meet through this hash of the name, so they must all use the same std::hash
// implementation. The comparison is sensitive to case.
std::string eventShmName(LPCWSTR name) {
    std::string utf8;
    const int need = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (need > 1) {
        utf8.resize(static_cast<size_t>(need));
        WideCharToMultiByte(CP_ACP, 0, name, -1, utf8.data(), need, nullptr, nullptr);
        utf8.resize(static_cast<size_t>(need - 1));
    }
    char hash[32];
    std::snprintf(hash, sizeof hash, "evt-%016zx", std::hash<std::string>{}(utf8));
    return simSharedMemoryName(hash);
}

NamedEventWords* mapEventWords(int fd) {
    void* view = mmap(nullptr, sizeof(NamedEventWords), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so the descriptor is closed whether or not mmap
    // succeeded; the caller must not use it again.
    close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<NamedEventWords*>(view);
}

// Another process's event of that name, shared only when it is this user's
// alone and of an event's size; null with the error set otherwise.
NamedEventWords* openEventWords(const std::string& shm) {
    std::string refusal;
    const int fd = openSimSharedObject(shm, O_RDWR, {sizeof(NamedEventWords)}, refusal);
    if (fd < 0) {
        if (!refusal.empty()) reportSimRefusal(refusal);
        // errno is consulted only when there was no refusal, since reporting one may have changed
        // it.
        SetLastError(refusal.empty() && errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    NamedEventWords* words = mapEventWords(fd);
    if (!words) SetLastError(ERROR_ACCESS_DENIED);
    return words;
}

// Creates first and opens only on EEXIST, so of two processes racing for a name one becomes the
// owner and the other shares its event. The sharer's manualReset and initialState are ignored in
// favour of the existing event's.
HANDLE createNamedEvent(bool manualReset, bool initialState, LPCWSTR name) {
    const std::string shm = eventShmName(name);
    NamedEventWords* words = nullptr;
    const int fd = createSimSharedObject(shm, sizeof(NamedEventWords), [&](int made) {
        void* view = mmap(nullptr, sizeof(NamedEventWords), PROT_READ | PROT_WRITE, MAP_SHARED, made, 0);
        if (view == MAP_FAILED) return false;
        words = static_cast<NamedEventWords*>(view);
        words->manualReset = manualReset ? 1 : 0;
        words->signalled.store(initialState ? 1 : 0, std::memory_order_release);
        return true;
    });
    if (fd < 0) {
        // Saved before munmap can overwrite it. words is already set here if the callback mapped
        // the page and a later step of the creation failed.
        const int error = errno;
        if (words) munmap(words, sizeof(NamedEventWords));
        if (error != EEXIST) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        words = openEventWords(shm);
        if (!words) {
            // Replaces the ERROR_FILE_NOT_FOUND that openEventWords sets when the name has
            // vanished in between, which would make no sense for a create.
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        SetLastError(ERROR_ALREADY_EXISTS);
        return new NamedEventObject(words, shm, false);
    }
    close(fd);
    // Cleared so that the caller does not take an older ERROR_ALREADY_EXISTS for news about this
    // event.
    SetLastError(ERROR_SUCCESS);
    return new NamedEventObject(words, shm, true);
}

bool hasExternal(DWORD count, const HANDLE* handles) {
    for (DWORD i = 0; i < count; ++i)
        if (dynamic_cast<ExternalWaitable*>(handles[i])) return true;
    return false;
}

// Waits that involve another process's state poll every millisecond; a wait
// on one such object alone blocks in the kernel instead.
DWORD waitWithExternal(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    if (count == 1) {
        return static_cast<ExternalWaitable*>(handles[0])->waitAcquire(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // External state is not under waitLock, so several handles cannot be tested and consumed as
    // one step. A single handle with waitAll has been served above.
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    const int64_t due = ms == INFINITE ? INT64_MAX : monotonicNs() + int64_t(ms) * 1000000;
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            if (auto* external = dynamic_cast<ExternalWaitable*>(handles[i])) {
                if (external->tryAcquire()) return WAIT_OBJECT_0 + i;
                continue;
            }
            // Held from the test to the consume of this one handle and released before the sleep,
            // so other threads can signal in between.
            std::lock_guard<std::mutex> lock(waitLock());
            auto* w = static_cast<WaitableObject*>(handles[i]);
            if (w->isSignalled()) {
                w->consume();
                return WAIT_OBJECT_0 + i;
            }
        }
        // Checked after a full look at the handles, so a wait of 0 ms still makes one pass.
        if (monotonicNs() >= due) return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Call with waitLock held. It consumes nothing, so a wait for all leaves every auto-reset signal
// to others until the whole set is ready.
bool allSignalled(DWORD count, const HANDLE* h) {
    for (DWORD i = 0; i < count; ++i)
        if (!static_cast<WaitableObject*>(h[i])->isSignalled()) return false;
    return true;
}

}  // namespace

uint64_t namedEventWakesIssued() { return namedWakesIssued.load(std::memory_order_relaxed); }

// fn runs under waitLock, which is not recursive, so it must not set an event or wait itself.
// Waiters are notified after the lock is released, so they do not wake only to block on it.
void changeWaitState(void (*fn)(void*), void* ctx) {
    {
        std::lock_guard<std::mutex> lock(waitLock());
        fn(ctx);
    }
    waitWake().notifyAll();
}

// fn returns whether it changed anything; when it did not, the waiters are left asleep.
void changeWaitStateIf(bool (*fn)(void*), void* ctx) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(waitLock());
        changed = fn(ctx);
    }
    if (changed) waitWake().notifyAll();
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) return createNamedEvent(manualReset != FALSE, initialState != FALSE, name);
    if (manualReset) {
        // Only unnamed manual-reset events get here and ask for a fault; a non-zero answer becomes
        // the error of this creation.
        if (const DWORD error = takeManualResetEventFault(); error != 0) {
            SetLastError(error);
            return nullptr;
        }
    }
    return new EventObject(manualReset != FALSE, initialState != FALSE);
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES* attrs, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (!name) return CreateEventW(attrs, manualReset, initialState, nullptr);
    const WideString wide = widenLossless(name);
    return CreateEventW(attrs, manualReset, initialState, wide.c_str());
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string shm = eventShmName(name);
    NamedEventWords* words = openEventWords(shm);
    return words ? new NamedEventObject(words, shm, false) : nullptr;
}

HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    if (!name) return OpenEventW(access, inherit, nullptr);
    const WideString wide = widenLossless(name);
    return OpenEventW(access, inherit, wide.c_str());
}

BOOL SetEvent(HANDLE h) {
    // A named event's waiters sleep on its futex or poll, not on waitWake, so changeWaitState is
    // not used for it.
    if (auto* named = dynamic_cast<NamedEventObject*>(h)) {
        named->set();
        return TRUE;
    }
    auto* e = dynamic_cast<EventObject*>(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    changeWaitState([e] { e->signalled = true; });
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    if (auto* named = dynamic_cast<NamedEventObject*>(h)) {
        named->reset();
        return TRUE;
    }
    auto* e = dynamic_cast<EventObject*>(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // No notification follows, since no wait ends because an event was reset.
    std::lock_guard<std::mutex> lock(waitLock());
    e->signalled = false;
    return TRUE;
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    int fd = -1;
    try {
        fd = openKernelObjectFile("mutex-" + mutexFileName(name));
    } catch (const SimRefusal& refused) {
        reportSimRefusal(refused.what());
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The lock is tried without blocking. A handle is returned either way, so the caller must look
    // at the last error to learn whether it got the mutex.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return new NamedMutexObject(fd);
    }
    SetLastError(ERROR_SUCCESS);
    return new NamedMutexObject(fd);
}

BOOL ReleaseMutex(HANDLE h) {
    auto* m = dynamic_cast<NamedMutexObject*>(h);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // On a handle that never obtained the lock this changes nothing, as an flock belongs to the
    // open file that took it. The descriptor stays open until the object is destroyed.
    flock(m->fd, LOCK_UN);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
        // A null handle is refused here too, because dynamic_cast of null gives null. The static
        // casts further down rely on this check.
        if (!dynamic_cast<WaitableObject*>(handles[i])) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    if (hasExternal(count, handles)) return waitWithExternal(count, handles, waitAll, ms);
    // Counted in performance-counter ticks, the scale on which signalsAt is compared below.
    const int64_t due = ms == INFINITE ? ClockCondition::kNoDue : qpcNow() + int64_t(ms) * (kQpcFrequency / 1000);
    std::unique_lock<std::mutex> lock(waitLock());
    for (;;) {
        const uint64_t ticket = waitWake().ticket();
        if (waitAll) {
            if (allSignalled(count, handles)) {
                for (DWORD i = 0; i < count; ++i) static_cast<WaitableObject*>(handles[i])->consume();
                return WAIT_OBJECT_0;
            }
        } else {
            // When several handles are signalled the lowest index wins, and only that one is
            // consumed.
            for (DWORD i = 0; i < count; ++i) {
                auto* w = static_cast<WaitableObject*>(handles[i]);
                if (w->isSignalled()) {
                    w->consume();
                    return WAIT_OBJECT_0 + i;
                }
            }
        }
        // A signal that landed with the time-out was seen by the look above.
        if (ms == 0 || qpcNow() >= due) return WAIT_TIMEOUT;
        int64_t wakeAt = due;
        // An object may become signalled at a known time without anyone notifying, so the sleep
        // ends at the earliest such time or at the time-out. With due at 5000 and handles at 3000
        // and 9000, the thread wakes at 3000 and looks again.
        for (DWORD i = 0; i < count; ++i) wakeAt = std::min(wakeAt, static_cast<WaitableObject*>(handles[i])->signalsAt());
        waitWake().wait(lock, ticket, wakeAt);
    }
}
