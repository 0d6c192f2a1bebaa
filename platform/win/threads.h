#pragma once
// Threads made the Windows way: created suspended or running, waitable
// through their handle (signalled once they have ended) with an exit code,
// and able to drop a library reference and end in one step, so that a thread
// running inside a library can be the one that lets it unload.
#include "platform/win/handles.h"

struct SECURITY_ATTRIBUTES;
struct FILETIME;
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;  // as platform/win/module.h names a loaded library

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

// What a thread handle names: a thread of this process, or the first thread
// of a child process, which ResumeThread lets run.
class ResumableThread {
public:
    virtual ~ResumableThread() = default;
    // The suspend count before the call, or (DWORD)-1 when the thread cannot start.
    virtual DWORD resume() = 0;
};

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STILL_ACTIVE = 259;

// Null with the error set when the thread cannot be created. The thread id is
// the one GetCurrentThreadId gives on the new thread.
HANDLE CreateThread(SECURITY_ATTRIBUTES* attrs, size_t stackSize, LPTHREAD_START_ROUTINE routine, void* parameter,
                    DWORD flags, DWORD* threadId);
// The suspend count before the call (1 for a thread created suspended, then 0).
DWORD ResumeThread(HANDLE thread);
// STILL_ACTIVE until the thread has ended.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
// The time a thread has spent running, in kernel and in user mode (100-ns
// counts). Only the calling thread (GetCurrentThread) is answered here; the
// creation and exit times are left as zero.
BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NOT_FOUND = 1168;

// Cuts short the blocking pipe read (ReadFile) the thread is waiting in: it
// fails with ERROR_OPERATION_ABORTED. FALSE with ERROR_NOT_FOUND when the
// thread waits in none at that moment (nothing is kept for its next read), so
// a caller that means to stop the thread repeats it until the thread ends.
// Only threads made by CreateThread can be named.
BOOL CancelSynchronousIo(HANDLE thread);
[[noreturn]] void ExitThread(DWORD exitCode);
// Releases one reference on `module` and ends the calling thread. The module's
// code stays mapped until this thread has stopped running it.
[[noreturn]] void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
