#include "platform/win/threads.h"

#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>

#include "platform/win/fault_stack.h"
#include "platform/win/filetime.h"
#include "platform/win/mmcss.h"
#include "platform/win/module.h"
#include "platform/win/process_env.h"
#include "platform/win/sync.h"

namespace {

class LocalThread final : public WaitableObject, public ResumableThread {
public:
    LocalThread(LPTHREAD_START_ROUTINE r, void* p, bool suspended) : routine(r), parameter(p), suspendCount(suspended) {}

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

    LPTHREAD_START_ROUTINE const routine;
    void* const parameter;

private:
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

}  // namespace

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
