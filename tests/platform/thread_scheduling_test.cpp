// The real-time class behind the multimedia scheduler's tasks and the top
// thread priorities: granted where the machine allows it, restored on leaving,
// never inherited by new threads, and silently absent on a refusing machine.
#include "platform/sim/thread_scheduling.h"

#include <dirent.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/sim/sim_machine.h"
#include "platform/win/mmcss.h"
#include "platform/win/timer.h"
#include "tests/platform/tool_runner.h"
#include "tests/support/temp_dir.h"

namespace thread_scheduling_test {

namespace {

// A tid of 0 means the calling thread. The kernel reports the reset-on-fork flag together with the
// policy, so it is masked off before comparing. A failed query stays negative and matches no
// policy.
int policyOf(pid_t tid) { return sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK; }

// Returns 0 for a thread that is not FIFO or can't be queried. Linux FIFO priorities start at 1,
// so 0 can't be mistaken for a real level.
int fifoLevelOf(pid_t tid) {
    sched_param param{};
    if (policyOf(tid) != SCHED_FIFO || sched_getparam(tid, &param) != 0) return 0;
    return param.sched_priority;
}

// Whether this process may use SCHED_FIFO at all, asked of a scratch thread.
bool processMayUseFifo() {
    // The trial changes only the scratch thread, so the test's own thread keeps its policy. The
    // join makes the result visible before it is read.
    bool may = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        may = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
    }).join();
    return may;
}

// Scheduling state belongs to a thread, so each body gets a new one and leaves nothing behind for
// the next. Joining here keeps locals captured by reference alive while the body runs. A failed
// ASSERT inside a body leaves only that body; the test continues after the join.
void onFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Gives each test its own machine root, so a setting such as "realtime off" ends with the test.
class ThreadScheduling : public ::testing::Test {
protected:
    void SetUp() override { setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1); }
    void TearDown() override {
        // Dropped while the root directory still exists: the fixture's members are destroyed only
        // after TearDown.
        SimMachine::forgetCurrent();
        unsetenv("VOCARI_SIM_ROOT");
    }
    TempDir root;
    // Asked once per test. Where the process may not use FIFO, the expected levels fall to 0 and
    // the tests still check that the calls succeed.
    const bool mayUseFifo = processMayUseFifo();
};

}  // namespace

TEST_F(ThreadScheduling, TasksAndTopPrioritiesRunInTheRealTimeClassUntilLeft) {
    struct Case {
        const char* what;
        const char16_t* task;  // null: SetThreadPriority(priority) instead
        int priority;
        int level;
    };
    // The last column is the FIFO level expected where FIFO is allowed; 0 means the thread stays
    // in its ordinary class.
    const Case cases[] = {
        {"Pro Audio task", u"Pro Audio", 0, 26},
        {"Audio task", u"Audio", 0, 22},
        {"Games task", u"Games", 0, 18},
        {"time-critical priority", nullptr, THREAD_PRIORITY_TIME_CRITICAL, 15},
        {"highest priority", nullptr, THREAD_PRIORITY_HIGHEST, 10},
        {"normal priority", nullptr, THREAD_PRIORITY_NORMAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        onFreshThread([&] {
            const int expected = mayUseFifo ? c.level : 0;
            DWORD index = 0;
            HANDLE task = nullptr;
            if (c.task) {
                task = AvSetMmThreadCharacteristicsW(c.task, &index);
                ASSERT_NE(task, nullptr);
            } else {
                ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), c.priority));
            }
            // The level the platform layer says it granted must agree with what the kernel reports
            // for this thread.
            EXPECT_EQ(grantedRealtimePriority(), expected);
            EXPECT_EQ(fifoLevelOf(0), expected);
            if (task)
                ASSERT_TRUE(AvRevertMmThreadCharacteristics(task));
            else
                ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
            EXPECT_EQ(grantedRealtimePriority(), 0);
            EXPECT_EQ(policyOf(0), SCHED_OTHER);
        });
    }
}

TEST_F(ThreadScheduling, LeavingTheTaskKeepsARaisedPriorityAndThenTheEarlierPolicy) {
    onFreshThread([&] {
        sched_param none{};
        // SCHED_BATCH differs from the default policy, so restoring the earlier policy can be told
        // from merely resetting to SCHED_OTHER. It requires a priority of 0, hence the zeroed
        // parameter.
        ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &none), 0);
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(task, nullptr);
        // Two requests are now held, 10 from the priority and 26 from the task, and the higher one
        // applies. Leaving the task falls back to 10; only dropping the priority too brings
        // SCHED_BATCH back.
        EXPECT_EQ(fifoLevelOf(0), mayUseFifo ? 26 : 0);
        ASSERT_TRUE(AvRevertMmThreadCharacteristics(task));
        EXPECT_EQ(fifoLevelOf(0), mayUseFifo ? 10 : 0) << "the priority still asks for the real-time class";
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(policyOf(0), SCHED_BATCH) << "the policy the thread had before its first raise";
    });
}

TEST_F(ThreadScheduling, ARefusingMachineLetsEveryCallSucceedWithoutAClass) {
    ASSERT_EQ(runSimTool({"realtime", "off"}).exitCode, 0);
    onFreshThread([&] {
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(task, nullptr);
        // The task and the priority are still remembered and reported as asked, though the
        // kernel's policy below stays ordinary.
        EXPECT_EQ(currentMmcssTask(), u"Pro Audio");
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
        EXPECT_EQ(grantedRealtimePriority(), 0);
        EXPECT_EQ(policyOf(0), SCHED_OTHER);
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    });
    ASSERT_EQ(runSimTool({"realtime", "on"}).exitCode, 0);
    // Turning the setting back on takes effect for a new thread in the same process.
    onFreshThread([&] {
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(grantedRealtimePriority(), mayUseFifo ? 15 : 0);
    });
    // A word that is neither on nor off is refused with exit code 2.
    EXPECT_EQ(runSimTool({"realtime", "maybe"}).exitCode, 2);
}

TEST_F(ThreadScheduling, ThreadsStartedByARaisedThreadStartOrdinary) {
    onFreshThread([&] {
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(task, nullptr);
        // Starts at a value that is no policy, so a child that never ran would fail the check.
        int childPolicy = -1;
        std::thread([&] { childPolicy = policyOf(0); }).join();
        EXPECT_EQ(childPolicy, SCHED_OTHER);
        AvRevertMmThreadCharacteristics(task);
    });
}

namespace {
// The threads of this process now running FIFO at `level`.
std::set<pid_t> threadsAtLevel(int level) {
    std::set<pid_t> found;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        // The entries "." and ".." convert to 0 and are skipped. A thread that ended since the
        // listing reads as level 0, so it can't match a real-time level.
        if (tid > 0 && fifoLevelOf(tid) == level) found.insert(tid);
    }
    closedir(dir);
    return found;
}

// Arms a one-shot high-resolution timer from a thread in (or out of) the
// "Pro Audio" task, waits for it, and counts the threads at the timer's level.
size_t timerThreadsRaisedWhenArmedBy(bool raised) {
    size_t count = 0;
    onFreshThread([&] {
        DWORD index = 0;
        HANDLE task = raised ? AvSetMmThreadCharacteristicsW(u"Pro Audio", &index) : nullptr;
        HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        LARGE_INTEGER due{};
        // A negative due time counts from now, in units of 100 ns.
        due.QuadPart = -10000;  // 1 ms
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
        // Waiting for the signal means the timer has fired before the threads are counted.
        EXPECT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
        // 27 is one above the 26 of "Pro Audio", so a FIFO thread there can preempt the thread
        // that armed the timer. Counted before the handle is closed and the task left.
        count = threadsAtLevel(27).size();
        CloseHandle(timer);
        if (task) AvRevertMmThreadCharacteristics(task);
    });
    return count;
}
}  // namespace

TEST_F(ThreadScheduling, ATimerArmedByARaisedThreadFiresAboveIt) {
    // The unraised case is the control: it shows that the thread found in the second call comes
    // from arming the timer inside the task.
    EXPECT_EQ(timerThreadsRaisedWhenArmedBy(false), 0u);
    EXPECT_EQ(timerThreadsRaisedWhenArmedBy(true), mayUseFifo ? 1u : 0u);
}

}  // namespace thread_scheduling_test
