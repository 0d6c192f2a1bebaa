// Starting a child or a job never leaves a copy of this process behind: a
// forked copy turns every later write to memory that existed at the fork into
// a page fault of the writer (the engine's mix thread stalled on those), for
// as long as the copy lives. The test counts this thread's page faults while
// it writes its memory beside a suspended child and a live job.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/handles.h"
#include "platform/win/jobs.h"
#include "platform/win/process_launch.h"
#include "platform/win/process_object.h"
#include "platform/win/processes.h"
#include "platform/win/sync.h"
#include "tests/support/wait_for.h"

namespace process_launch_test {

namespace {
constexpr size_t kBytes = size_t(64) << 20;
constexpr size_t kPage = 4096;

long minorFaultsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Faults taken while writing one byte in every page of memory already touched.
long faultsWriting(std::vector<char>& memory) {
    const long before = minorFaultsOfThisThread();
    for (size_t at = 0; at < memory.size(); at += kPage) memory[at] = char(memory[at] + 1);
    return minorFaultsOfThisThread() - before;
}

HANDLE startChild(const std::u16string& line, DWORD flags) {
    std::u16string command = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
}

HANDLE startSuspended(const std::u16string& line) { return startChild(line, CREATE_SUSPENDED); }
HANDLE startRunning(const std::u16string& line) { return startChild(line, 0); }

// Whether this process's thread `tid` is blocked in a wait for a child.
bool inChildWait(pid_t tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    call >> number;
    return number == SYS_wait4 || number == SYS_waitid;
}

// Generous: it only ends a wait that would otherwise hang the suite.
constexpr auto kHungAfter = std::chrono::seconds(60);
}  // namespace

TEST(ProcessLaunch, ASuspendedChildAndAJobLeaveNoCopyOfThisProcess) {
    std::vector<char> memory(kBytes, 1);
    const size_t pages = kBytes / kPage;
    // A first round of writes maps whatever the process keeps beside this
    // memory (an instrumented build's shadow of it), so only a copy counts below.
    faultsWriting(memory);
    ASSERT_LT(faultsWriting(memory), 64) << "the memory is in place before anything starts";

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    HANDLE child = startSuspended(u"/bin/sleep 30");
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(AssignProcessToJobObject(job, child));
    // A forked copy would fault on every page here, once.
    EXPECT_LT(faultsWriting(memory), long(pages / 100));

    TerminateProcess(child, 9);
    EXPECT_EQ(WaitForSingleObject(child, 5000), WAIT_OBJECT_0);
    CloseHandle(child);
    CloseHandle(job);
}

TEST(ProcessLaunch, AJoinedChildRunsInItsJobAndAnUnstartedOneNeverRuns) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    HANDLE child = startSuspended(u"/bin/sleep 30");
    ASSERT_NE(child, nullptr);
    DWORD ids[4];
    EXPECT_EQ(jobMemberIds(job, ids, 4), 0u) << "not a member before it joins";
    ASSERT_TRUE(AssignProcessToJobObject(job, child));
    ASSERT_EQ(jobMemberIds(job, ids, 4), 1u);
    EXPECT_EQ(ids[0], GetProcessId(child));
    EXPECT_TRUE(TerminateJobObject(job, 1));
    EXPECT_EQ(WaitForSingleObject(child, 5000), WAIT_OBJECT_0);
    CloseHandle(child);
    CloseHandle(job);

    // Its creator lets go of a child that never started: it ends without running.
    HANDLE never = startSuspended(u"/bin/sleep 30");
    ASSERT_NE(never, nullptr);
    HANDLE watch = openRealProcessForWait(GetProcessId(never));
    CloseHandle(never);
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);
    CloseHandle(watch);
}

// A reap that waits on a child that does not leave (stopped, as a plugin
// stuck in its own code) holds up no other child's wait: the reap lock once
// stayed held across that wait, and no other child's exit was learnt until
// the stuck one ended.
TEST(ProcessLaunch, AReapWaitingOnAStoppedChildHoldsUpNoOtherChildsWait) {
    constexpr int kOthers = 4;
    HANDLE stuck = startRunning(u"/bin/sleep 600");
    ASSERT_NE(stuck, nullptr);
    const pid_t stuckPid = pid_t(GetProcessId(stuck));
    ASSERT_EQ(::kill(stuckPid, SIGSTOP), 0);
    std::vector<HANDLE> others;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(startRunning(u"/bin/sleep 600"));
        ASSERT_NE(others.back(), nullptr);
    }
    // Each other child has a wait of its own, as a link's exit watch does.
    std::atomic<int> learnt{0};
    std::vector<std::thread> watches;
    for (HANDLE other : others)
        watches.emplace_back([&learnt, other] {
            if (WaitForSingleObject(other, INFINITE) == WAIT_OBJECT_0) learnt.fetch_add(1);
        });
    std::atomic<pid_t> reaperTid{0};
    std::atomic<bool> reaped{false};
    std::thread reaper([&] {
        reaperTid.store(pid_t(syscall(SYS_gettid)));
        static_cast<ProcessObject*>(stuck)->collectExited();
        reaped.store(true);
    });
    EXPECT_TRUE(waitFor([&] { return reaperTid.load() != 0 && inChildWait(reaperTid.load()); }, kHungAfter));

    for (HANDLE other : others) ::kill(pid_t(GetProcessId(other)), SIGTERM);
    const bool allLearnt = waitFor([&] { return learnt.load() == kOthers; }, kHungAfter);
    EXPECT_TRUE(allLearnt) << learnt.load() << " of " << kOthers << " exits learnt while a reap waited";
    EXPECT_FALSE(reaped.load()) << "the stopped child is still being waited for";

    // Ending the stopped child ends its reap, with the code it was ended with.
    if (allLearnt)
        EXPECT_TRUE(TerminateProcess(stuck, 7));
    else
        ::kill(stuckPid, SIGKILL);  // frees a reap that holds every other wait up
    reaper.join();
    for (std::thread& watch : watches) watch.join();
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(stuck, &code));
    if (allLearnt) {
        EXPECT_EQ(code, 7u);
    }
    CloseHandle(stuck);
    for (HANDLE other : others) CloseHandle(other);
}

}  // namespace process_launch_test
