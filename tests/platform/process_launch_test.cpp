// Starting a child or a job never leaves a copy of this process behind: a
// forked copy turns every later write to memory that existed at the fork into
// a page fault of the writer (the engine's mix thread stalled on those), for
// as long as the copy lives. The test counts this thread's page faults while
// it writes its memory beside a suspended child and a live job.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <vector>

#include "platform/win/handles.h"
#include "platform/win/jobs.h"
#include "platform/win/process_launch.h"
#include "platform/win/processes.h"
#include "platform/win/sync.h"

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

HANDLE startSuspended(const std::u16string& line) {
    std::u16string command = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
}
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

}  // namespace process_launch_test
