/*
 * Exercises the thread calls with real threads: starting suspended, exit codes, early exit, run
 * times and cancelling a blocked read. Each thread routine receives a pointer to a struct on the
 * test's stack, filled in before the thread starts and used to carry results back. The tests
 * therefore wait for the thread to end before that struct goes out of scope. Wrong kinds of handle
 * are passed too, to check the refusal and the last error.
 */
#include "platform/win/threads.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win/clock.h"
#include "platform/win/filetime.h"
#include "platform/win/mmcss.h"
#include "platform/win/process_env.h"
#include "platform/win/process_launch.h"
#include "platform/win/sync.h"

namespace threads_test {

namespace {

// The atomics are written by the thread and may be read while it lives; the plain fields are set
// before it is created and not changed after.
struct Probe {
    std::atomic<bool> ran{false};
    std::atomic<DWORD> idInside{0};
    DWORD exitCode = 0;
    bool exitEarly = false;
};

// Makes stack unwinding visible: the count rises only if the destructor of a local really runs.
struct CountsDestruction {
    std::atomic<int>* count;
    ~CountsDestruction() { count->fetch_add(1); }
};
std::atomic<int> g_destroyed{0};

// Nothing returns from here, so the local is destroyed only if ExitThread unwinds the stack.
[[noreturn]] void leaveFromDeepInside(DWORD code) {
    CountsDestruction local{&g_destroyed};
    ExitThread(code);
}

// Both ways out hand over the same exitCode, by returning it or through ExitThread one call
// deeper.
DWORD probeRoutine(void* parameter) {
    auto* probe = static_cast<Probe*>(parameter);
    probe->idInside.store(GetCurrentThreadId());
    probe->ran.store(true);
    if (probe->exitEarly) leaveFromDeepInside(probe->exitCode);
    return probe->exitCode;
}

}  // namespace

TEST(Threads, SuspendedThreadRunsOnlyOnceResumedAndReportsItsExitCode) {
    Probe probe;
    probe.exitCode = 42;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, probeRoutine, &probe, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // The time-out is the expected result: a thread created suspended must not have run in these
    // 50 ms.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_FALSE(probe.ran.load());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // ResumeThread returns the suspend count from before the call: 1 here, and 0 below once the
    // thread has ended.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_TRUE(probe.ran.load());
    EXPECT_EQ(probe.idInside.load(), id);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, ExitThreadEndsTheThreadWithItsCodeAndUnwindsItsFrames) {
    Probe probe;
    probe.exitEarly = true;
    probe.exitCode = 7;
    // The counter is shared by the whole process, so it is cleared before the thread starts;
    // exactly one destruction is expected.
    g_destroyed.store(0);
    HANDLE thread = CreateThread(nullptr, 0, probeRoutine, &probe, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(g_destroyed.load(), 1);
    CloseHandle(thread);
}

TEST(Threads, HandlesThatAreNotThreadsAreRefused) {
    // A valid handle of the wrong kind, so the refusal comes from its type and not from a bad
    // value.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD code = 0;
    EXPECT_EQ(ResumeThread(event), DWORD(-1));
    EXPECT_FALSE(GetExitCodeThread(event, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    CloseHandle(event);
}

// The calling thread's run time moves while it runs and stands while it
// sleeps; another thread's handle is not answered.
TEST(Threads, ThreadTimesCountWhatTheCallingThreadRan) {
    // Adds kernel and user time and turns the 100 ns counts into nanoseconds: 200,000 counts are
    // 20,000,000 ns, or 20 ms. The OR of the four halves is zero only if the creation and exit
    // times are both zero.
    const auto ranNs = [] {
        FILETIME creation{}, exit{}, kernel{}, user{};
        EXPECT_TRUE(GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user));
        EXPECT_EQ(creation.dwLowDateTime | creation.dwHighDateTime | exit.dwLowDateTime | exit.dwHighDateTime, 0u);
        const auto counts = [](const FILETIME& t) { return (int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
        return (counts(kernel) + counts(user)) * 100;
    };
    const int64_t start = ranNs();
    // Spins until the thread has used 20 ms of processor time, which proves that the count moves.
    // The loop would never end if it stood still.
    while (ranNs() < start + 20'000'000) {
    }
    const int64_t before = ranNs();
    Sleep(50);
    // Allows 5 ms of run time across a 50 ms sleep, so a count that followed elapsed time would
    // fail.
    EXPECT_LT(ranNs() - before, 5'000'000) << "a sleeping thread does not run";

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FILETIME kernel{}, user{};
    EXPECT_FALSE(GetThreadTimes(event, nullptr, nullptr, &kernel, &user));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

namespace {

struct BlockedReader {
    HANDLE pipe = nullptr;
    std::atomic<DWORD> error{0};
    std::atomic<bool> failed{false};
};

DWORD readOnce(void* parameter) {
    auto* reader = static_cast<BlockedReader*>(parameter);
    char byte = 0;
    DWORD got = 0;
    // The last error belongs to the thread that made the call, so it is saved here; the test's
    // thread could not read it later.
    if (!ReadFile(reader->pipe, &byte, 1, &got, nullptr)) {
        reader->error.store(GetLastError());
        reader->failed.store(true);
    }
    return 0;
}

}  // namespace

// A thread blocked reading a pipe that never ends (another process holds its
// write end) can be told to stop waiting: the read fails as aborted. A cancel
// finds only a wait already begun, so it is repeated until the read ends.
TEST(Threads, CancellingAThreadsSynchronousIoEndsItsBlockedPipeRead) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // The write end stays open until the reader has ended. Closing it earlier would end the read
    // as a broken pipe, not as an aborted one.
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    BlockedReader reader;
    reader.pipe = readEnd;
    HANDLE thread = CreateThread(nullptr, 0, readOnce, &reader, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (WaitForSingleObject(thread, 1) == WAIT_TIMEOUT) CancelSynchronousIo(thread);
    EXPECT_TRUE(reader.failed.load());
    EXPECT_EQ(reader.error.load(), ERROR_OPERATION_ABORTED);

    // A thread waiting in no read has nothing to cut short.
    EXPECT_FALSE(CancelSynchronousIo(thread));
    // The reader has already finished, so the refusal is "not found" and not an invalid handle.
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(thread);
    CloseHandle(writeEnd);
    CloseHandle(readEnd);
}

}  // namespace threads_test
