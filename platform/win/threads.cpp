#include "platform/win/threads.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <condition_variable>
#include <mutex>

#include "platform/win/fault_stack.h"
#include "platform/win/filetime.h"
#include "platform/win/mmcss.h"
#include "platform/win/module.h"
#include "platform/win/process_env.h"
#include "platform/win/sync.h"
#include "platform/win/thread_io_wait.h"

namespace {

class LocalThread final : public WaitableObject, public ResumableThread {
public:
    LocalThread(LPTHREAD_START_ROUTINE r, void* p, bool suspended) : routine(r), parameter(p), suspendCount(suspended) {}
    ~LocalThread() override {
        if (ioWake >= 0) close(ioWake);
    }

    bool isSignalled() const override { return ended; }

    // Runs on the new thread: publishes its id, then waits for ResumeThread.
    void announceAndWaitUntilResumed() {
        std::unique_lock<std::mutex> lock(resumeMutex);
        threadId = GetCurrentThreadId();
        stateChanged.notify_all();
        stateChanged.wait(lock, [this] { return suspendCount == 0; });
    }
    DWORD waitForId() {
        std::unique_lock<std::mutex> lock(resumeMutex);
        stateChanged.wait(lock, [this] { return threadId != 0; });
        return threadId;
    }
    DWORD resume() override {
        std::lock_guard<std::mutex> lock(resumeMutex);
        DWORD before = suspendCount;
        if (suspendCount > 0 && --suspendCount == 0) stateChanged.notify_all();
        return before;
    }
    void finish(DWORD code) {
        changeWaitState([this, code] {
            exitCode = code;
            ended = true;
        });
    }
    DWORD currentExitCode() {
        DWORD code = STILL_ACTIVE;
        changeWaitState([this, &code] { code = ended ? exitCode : STILL_ACTIVE; });
        return code;
    }

    // On the thread itself, around a blocking wait; false when no wake-up
    // can be made (the wait then cannot be cancelled).
    bool beginSynchronousIo() {
        std::lock_guard<std::mutex> lock(ioMutex);
        if (ioWake < 0) ioWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ioPending = ioWake >= 0;
        return ioPending;
    }
    // True when the wait was cancelled; a cancel that came too late for the
    // wait is forgotten with it.
    bool endSynchronousIo() {
        std::lock_guard<std::mutex> lock(ioMutex);
        ioPending = false;
        uint64_t count = 0;
        return read(ioWake, &count, sizeof count) == sizeof count;
    }
    bool cancelSynchronousIo() {
        std::lock_guard<std::mutex> lock(ioMutex);
        if (!ioPending) return false;
        const uint64_t one = 1;
        return write(ioWake, &one, sizeof one) == sizeof one;
    }
    int synchronousIoWake() const { return ioWake; }

    LPTHREAD_START_ROUTINE const routine;
    void* const parameter;

private:
    std::mutex ioMutex;
    int ioWake = -1;  // set only by the thread itself, under ioMutex
    bool ioPending = false;

    std::mutex resumeMutex;
    std::condition_variable stateChanged;
    DWORD threadId = 0;
    DWORD suspendCount;
    bool ended = false;  // guarded by the common wait lock
    DWORD exitCode = STILL_ACTIVE;
};

// Ends the thread's record when the thread itself ends, however it leaves.
// Being a thread-local object with a destructor also holds the library that
// contains this code mapped until the destructor has run, which is what lets
// FreeLibraryAndExitThread drop the last reference from inside that library.
struct ThreadEnd {
    LocalThread* thread = nullptr;
    DWORD exitCode = 0;
    ~ThreadEnd() {
        if (!thread) return;
        thread->finish(exitCode);
        thread->releaseRef();
    }
};
thread_local ThreadEnd currentThreadEnd;

void* threadMain(void* arg) {
    auto* self = static_cast<LocalThread*>(arg);
    self->announceAndWaitUntilResumed();
    currentThreadEnd.thread = self;
    FaultStack faultStack;
    currentThreadEnd.exitCode = self->routine(self->parameter);
    return nullptr;
}

LocalThread* asThread(HANDLE h) { return h ? dynamic_cast<LocalThread*>(h) : nullptr; }
ResumableThread* asResumable(HANDLE h) { return h ? dynamic_cast<ResumableThread*>(h) : nullptr; }

void pollUntilReady(pollfd* fds, nfds_t count) {
    while (poll(fds, count, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool awaitReadableUnlessCancelled(int fd) {
    LocalThread* self = currentThreadEnd.thread;
    if (!self || !self->beginSynchronousIo()) {
        pollfd readable{fd, POLLIN, 0};
        pollUntilReady(&readable, 1);
        return true;
    }
    pollfd waits[2] = {{fd, POLLIN, 0}, {self->synchronousIoWake(), POLLIN, 0}};
    pollUntilReady(waits, 2);
    return !self->endSynchronousIo();
}

BOOL CancelSynchronousIo(HANDLE h) {
    LocalThread* thread = asThread(h);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!thread->cancelSynchronousIo()) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES*, size_t stackSize, LPTHREAD_START_ROUTINE routine, void* parameter,
                    DWORD flags, DWORD* threadId) {
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new LocalThread(routine, parameter, (flags & CREATE_SUSPENDED) != 0);
    thread->retain();  // the running thread's own reference
    pthread_attr_t attrs;
    pthread_attr_init(&attrs);
    pthread_attr_setdetachstate(&attrs, PTHREAD_CREATE_DETACHED);
    if (stackSize) pthread_attr_setstacksize(&attrs, stackSize);
    pthread_t handle;
    int error = pthread_create(&handle, &attrs, threadMain, thread);
    pthread_attr_destroy(&attrs);
    if (error != 0) {
        thread->releaseRef();
        thread->releaseRef();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id exists only on the new thread; waiting for it here lets the
    // caller record it before a resumed thread runs any of its routine.
    DWORD id = thread->waitForId();
    if (threadId) *threadId = id;
    return thread;
}

DWORD ResumeThread(HANDLE h) {
    ResumableThread* thread = asResumable(h);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    return thread->resume();
}

BOOL GetExitCodeThread(HANDLE h, DWORD* exitCode) {
    LocalThread* thread = asThread(h);
    if (!thread || !exitCode) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = thread->currentExitCode();
    return TRUE;
}

void ExitThread(DWORD exitCode) {
    currentThreadEnd.exitCode = exitCode;
    pthread_exit(nullptr);
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
    FreeLibrary(module);
    ExitThread(exitCode);
}

namespace {

void setDuration(FILETIME* out, const timeval& time) {
    if (!out) return;
    const uint64_t counts = uint64_t(time.tv_sec) * 10'000'000 + uint64_t(time.tv_usec) * 10;
    out->dwLowDateTime = DWORD(counts);
    out->dwHighDateTime = DWORD(counts >> 32);
}

}  // namespace

BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
    rusage usage{};
    if (thread != GetCurrentThread() || getrusage(RUSAGE_THREAD, &usage) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (FILETIME* point : {creation, exit})
        if (point) *point = FILETIME{0, 0};
    setDuration(kernel, usage.ru_stime);
    setDuration(user, usage.ru_utime);
    return TRUE;
}
