#pragma once
// Events, mutexes and waits with Windows' semantics. Unnamed objects live in
// this process; a named mutex is a lock held in the sim root, so it spans
// processes and is released by the kernel when its holder dies, even by SIGKILL.
#include "platform/win/handles.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

struct SECURITY_ATTRIBUTES;

// A named event spans processes: a futex word in shared memory (mode 0600)
// whose name is taken from the sim root. Waits on it run on the real clock,
// since the other process does not share a test clock. Its creator removes
// the name when its last handle closes; opened handles keep the object.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attrs, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventA(SECURITY_ATTRIBUTES* attrs, BOOL manualReset, BOOL initialState, LPCSTR name);
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
// Null with ERROR_FILE_NOT_FOUND when no event of that name exists.
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Named: returns a handle also when the mutex exists already, with
// ERROR_ALREADY_EXISTS (183) as the last error. Null with ERROR_ACCESS_DENIED,
// after a line on standard error naming it, when its file in the sim root
// cannot be had (a folder or a link stands there).
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attrs, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
// WAIT_OBJECT_0 + the lowest signalled index (any), or WAIT_OBJECT_0 when all are (waitAll).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Base of every object a wait can name. State changes happen under the wait
// lock and wake every waiter, which then re-checks its own objects.
class WaitableObject : public KernelObject {
public:
    // Called under the wait lock: true when signalled; `consume` applies the
    // side effect of a satisfied wait (auto-reset, mutex ownership).
    virtual bool isSignalled() const = 0;
    virtual void consume() {}
    // Called under the wait lock: the performance-counter time from which the
    // object counts as signalled without any call (a timer's due time), or
    // INT64_MAX. A wait sleeps to it itself, as Windows wakes a timer's
    // waiter straight from the clock interrupt: waking through the timer's
    // own thread took two wakes, and each brought its own lateness.
    virtual int64_t signalsAt() const { return INT64_MAX; }
};
// Runs fn under the wait lock and wakes all waiters afterwards.
void changeWaitState(void (*fn)(void*), void* ctx);
// The same, waking the waiters only when fn answers that it changed something.
void changeWaitStateIf(bool (*fn)(void*), void* ctx);
template <typename F>
void changeWaitState(F&& f) {
    changeWaitState([](void* c) { (*static_cast<F*>(c))(); }, &f);
}
