#include "platform/win/mmcss.h"

#include <algorithm>
#include <atomic>

#include "platform/sim/mmcss_faults.h"
#include "platform/sim/thread_scheduling.h"

// The stand-in remembers the task and priority per thread and, like the
// Windows service, lifts a thread in an audio task (or at the top priorities)
// above ordinary work: a real-time class where the machine grants one, and
// silently nothing where it does not.
namespace {
class MmcssTask final : public KernelObject {};

thread_local MmcssTask* currentTask = nullptr;
thread_local WideString currentTaskName;
thread_local int threadPriority = THREAD_PRIORITY_NORMAL;
std::atomic<DWORD> taskIndexCounter{0};

// FIFO levels follow Windows' own priority levels: "Pro Audio" is the one
// task of the "High" category, the others are "Medium" tasks ordered by their
// priority, and every level stays below the kernel's own threads.
struct TaskLevel {
    const char16_t* name;
    int level;
};
constexpr TaskLevel kTasks[] = {{u"Audio", 22},    {u"Capture", 21},   {u"Distribution", 20},  {u"Games", 18},
                                {u"Playback", 19}, {u"Pro Audio", 26}, {u"Window Manager", 21}};
constexpr int kTimeCriticalLevel = 15;
constexpr int kHighestLevel = 10;

int taskLevel(const WideString& name) {
    for (const TaskLevel& task : kTasks)
        if (name == task.name) return task.level;
    return 0;
}

bool knownTask(const WideString& name) { return taskLevel(name) != 0; }

int priorityLevel(int priority) {
    if (priority == THREAD_PRIORITY_TIME_CRITICAL) return kTimeCriticalLevel;
    return priority == THREAD_PRIORITY_HIGHEST ? kHighestLevel : 0;
}

// The calling thread's class follows the higher of its task and its priority.
void applySchedulingClass() {
    const int level = std::max(currentTask ? taskLevel(currentTaskName) : 0, priorityLevel(threadPriority));
    if (level > 0)
        raiseCallingThread(level);
    else
        restoreCallingThread();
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
    applySchedulingClass();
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
    applySchedulingClass();
    return TRUE;
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != kCurrentThreadPseudoHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    threadPriority = priority;
    applySchedulingClass();
    return TRUE;
}

int GetThreadPriority(HANDLE thread) { return thread == kCurrentThreadPseudoHandle ? threadPriority : 0x7FFFFFFF; }

WideString currentMmcssTask() { return currentTaskName; }
