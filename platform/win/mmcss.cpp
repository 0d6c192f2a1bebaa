#include "platform/win/mmcss.h"

#include <atomic>

#include "platform/sim/mmcss_faults.h"

// No scheduler class exists here: the stand-in remembers the task per thread,
// so that the engine's set-up and its fall-back can be observed and refused.
namespace {
class MmcssTask final : public KernelObject {};

thread_local MmcssTask* currentTask = nullptr;
thread_local WideString currentTaskName;
thread_local int threadPriority = THREAD_PRIORITY_NORMAL;
std::atomic<DWORD> taskIndexCounter{0};

bool knownTask(const WideString& name) {
    static const char16_t* const kTasks[] = {u"Audio",    u"Capture",   u"Distribution", u"Games",
                                             u"Playback", u"Pro Audio", u"Window Manager"};
    for (const char16_t* task : kTasks)
        if (name == task) return true;
    return false;
}

HANDLE const kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}  // namespace

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, DWORD* taskIndex) {
    if (!taskName || !taskIndex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DWORD error = mmcssFault()) {
        SetLastError(error);
        return nullptr;
    }
    WideString name(taskName);
    if (!knownTask(name)) {
        SetLastError(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    if (*taskIndex == 0) *taskIndex = taskIndexCounter.fetch_add(1) + 1;
    if (currentTask) currentTask->releaseRef();
    currentTask = new MmcssTask;
    currentTaskName = std::move(name);
    return currentTask;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle) {
    if (!avrtHandle || avrtHandle != currentTask) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    currentTask->releaseRef();
    currentTask = nullptr;
    currentTaskName.clear();
    return TRUE;
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != kCurrentThreadPseudoHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    threadPriority = priority;
    return TRUE;
}

int GetThreadPriority(HANDLE thread) { return thread == kCurrentThreadPseudoHandle ? threadPriority : 0x7FFFFFFF; }

WideString currentMmcssTask() { return currentTaskName; }
