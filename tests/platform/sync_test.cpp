#include <gtest/gtest.h>

#include <thread>

#include "platform/win/clock.h"
#include "platform/win/sync.h"
#include "tests/support/temp_dir.h"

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
