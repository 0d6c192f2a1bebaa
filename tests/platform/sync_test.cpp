#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/sync.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace sync_test {

namespace {

// Threads blocked in timed waits on the manual counter, so that after a
// signal the test can tell "still waiting" from "not yet woken": every thread
// has either returned or gone back to its wait.
class Waiters {
public:
    template <typename Wait>
    void start(Wait wait) {
        const size_t index = threads.size();
        threads.emplace_back([this, wait, index] { results[index].store(wait()); });
    }
    bool settled() const {
        return waitFor([this] { return returned() + TestClock::timedWaits() == threads.size(); });
    }
    size_t returned() const {
        size_t n = 0;
        for (size_t i = 0; i < threads.size(); ++i) n += results[i].load() != kWaiting;
        return n;
    }
    DWORD result(size_t i) const { return results[i].load(); }
    // A failed check may leave a thread waiting on a counter that no longer
    // moves: real time ends its wait.
    ~Waiters() {
        if (returned() < threads.size()) TestClock::uninstall();
        for (std::thread& t : threads) t.join();
    }

    static constexpr DWORD kWaiting = 0xDEADu;

private:
    std::atomic<DWORD> results[4] = {kWaiting, kWaiting, kWaiting, kWaiting};
    std::vector<std::thread> threads;
};

}  // namespace

TEST(Sync, AutoResetEventsWakeOneWaitAndManualEventsStaySignalled) {
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE manualEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    std::thread setter([&] {
        Sleep(20);
        SetEvent(autoEvent);
    });
    EXPECT_EQ(WaitForSingleObject(autoEvent, 2000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);  // consumed

    SetEvent(manualEvent);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    ResetEvent(manualEvent);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);

    // The lowest signalled index wins.
    SetEvent(autoEvent);
    SetEvent(manualEvent);
    HANDLE both[2] = {manualEvent, autoEvent};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
    CloseHandle(autoEvent);
    CloseHandle(manualEvent);
}

TEST(Sync, NamedMutexReportsAnExistingHolderAndIsFreedWithIt) {
    TempDir root;
    setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
    HANDLE first = CreateMutexW(nullptr, TRUE, u"Local\\VocariProbe");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateMutexW(nullptr, TRUE, u"Local\\VocariProbe");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(second);
    CloseHandle(first);
    HANDLE third = CreateMutexW(nullptr, TRUE, u"Local\\VocariProbe");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(third);
    unsetenv("VOCARI_SIM_ROOT");
}

// A signal reaches waiters by the objects they wait on: an auto-reset event
// frees exactly one of its waiters per SetEvent, whichever call it waits in,
// and a manual-reset event frees them all.
TEST(Sync, ASetEventReleasesOneWaiterOfAnAutoResetEventAndEveryWaiterOfAManualOne) {
    struct Case {
        BOOL manualReset;
        size_t releasedBySet;
    };
    for (const Case& c : {Case{FALSE, 1}, Case{TRUE, 2}}) {
        SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
        ManualClock clock;
        HANDLE event = CreateEventW(nullptr, c.manualReset, FALSE, nullptr);
        HANDLE never = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        {
            Waiters waiters;
            waiters.start([&] { return WaitForSingleObject(event, 1000); });
            waiters.start([&] {
                HANDLE pair[2] = {never, event};
                return WaitForMultipleObjects(2, pair, FALSE, 1000);
            });
            ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() == 2; }));
            SetEvent(event);
            ASSERT_TRUE(waiters.settled());
            EXPECT_EQ(waiters.returned(), c.releasedBySet);
            if (!c.manualReset) {
                EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the released waiter took the signal";
                SetEvent(event);
                ASSERT_TRUE(waiters.settled());
                EXPECT_EQ(waiters.returned(), 2u);
            }
            EXPECT_EQ(waiters.result(0), WAIT_OBJECT_0);
            EXPECT_EQ(waiters.result(1), WAIT_OBJECT_0 + 1);
        }
        CloseHandle(never);
        CloseHandle(event);
    }
}

// A wait for all takes every object at once or none of them: a signal it
// cannot use yet stays where it is, and both are taken once both are set.
TEST(Sync, AWaitForAllTakesBothObjectsOrNeither) {
    ManualClock clock;
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        Waiters waiters;
        waiters.start([&] {
            HANDLE both[2] = {first, second};
            return WaitForMultipleObjects(2, both, TRUE, 1000);
        });
        ASSERT_TRUE(waiters.settled());
        for (HANDLE alone : {first, second}) {
            SetEvent(alone);
            ASSERT_TRUE(waiters.settled());
            EXPECT_EQ(waiters.returned(), 0u);
            EXPECT_EQ(WaitForSingleObject(alone, 0), WAIT_OBJECT_0) << "half a wait for all takes nothing";
        }
        SetEvent(first);
        SetEvent(second);
        ASSERT_TRUE(waiters.settled());
        EXPECT_EQ(waiters.result(0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    CloseHandle(first);
    CloseHandle(second);
}

}  // namespace sync_test
