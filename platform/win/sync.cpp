#include "platform/win/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/sim/sim_root.h"
#include "platform/sim/test_clock.h"
#include "platform/win/clock.h"
#include "platform/win/text.h"

namespace {

std::mutex& waitLock() {
    static std::mutex m;
    return m;
}
ClockCondition& waitWake() {
    static ClockCondition cv;
    return cv;
}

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
        if (fd >= 0) close(fd);
    }
    int fd;
};

std::string mutexFileName(LPCWSTR name) {
    std::string utf8;
    int n = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    utf8.resize(n > 0 ? static_cast<size_t>(n) : 1);
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, name, -1, utf8.data(), n, nullptr, nullptr);
    utf8.resize(utf8.size() - 1);
    std::string safe;
    for (char c : utf8) safe.push_back((c == '\\' || c == '/') ? '_' : c);
    return safe;
}

bool allSignalled(DWORD count, const HANDLE* h) {
    for (DWORD i = 0; i < count; ++i)
        if (!static_cast<WaitableObject*>(h[i])->isSignalled()) return false;
    return true;
}

}  // namespace

void changeWaitState(void (*fn)(void*), void* ctx) {
    {
        std::lock_guard<std::mutex> lock(waitLock());
        fn(ctx);
    }
    waitWake().notifyAll();
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, LPCWSTR) {
    return new EventObject(manualReset != FALSE, initialState != FALSE);
}

BOOL SetEvent(HANDLE h) {
    auto* e = dynamic_cast<EventObject*>(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    changeWaitState([e] { e->signalled = true; });
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    auto* e = dynamic_cast<EventObject*>(h);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(waitLock());
    e->signalled = false;
    return TRUE;
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::string path = simKernelObjectPath("mutex-" + mutexFileName(name));
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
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
        if (!dynamic_cast<WaitableObject*>(handles[i])) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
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
        waitWake().wait(lock, ticket, due);
    }
}
