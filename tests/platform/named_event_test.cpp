/*
 * Exercises named events and mappings, which live as files in /dev/shm: how sets release waits,
 * who may read the files, and when a set has to call the kernel. Two of the tests reach the same
 * event through a created and an opened handle, because a set through one must release a wait on
 * the other. The fixture gives each test a root folder of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/sim/sim_shared_memory.h"
#include "platform/win/file_mapping.h"
#include "platform/win/named_event_wakes.h"
#include "platform/win/sync.h"
#include "tests/support/temp_dir.h"

namespace named_event_test {

namespace {

class NamedObjects : public testing::Test {
protected:
    // The folder is a member, so it exists before the variable names it and is removed only after
    // TearDown has unset the variable.
    void SetUp() override { setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1); }
    void TearDown() override { unsetenv("VOCARI_SIM_ROOT"); }
    TempDir root;
};

}  // namespace

TEST_F(NamedObjects, AnAutoResetEventReleasesOneWaitPerSetHoweverOftenItWasSet) {
    HANDLE created = CreateEventA(nullptr, FALSE, FALSE, "Local\\probe_1");
    ASSERT_NE(created, nullptr);
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Local\\probe_1");
    ASSERT_NE(opened, nullptr);
    // An event holds a state, not a count: the two sets leave one signal, which the first wait
    // takes, so the second must run its full 250 ms.
    EXPECT_TRUE(SetEvent(created));
    EXPECT_TRUE(SetEvent(created));
    EXPECT_EQ(WaitForSingleObject(opened, 250), WAIT_OBJECT_0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(opened, 250), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

    // A set from another thread ends a wait in progress.
    std::thread setter([&] { SetEvent(opened); });
    // The set may come before this wait or during it. The signal stays until a wait takes it, so
    // either order ends the wait.
    EXPECT_EQ(WaitForSingleObject(created, INFINITE), WAIT_OBJECT_0);
    setter.join();

    // Mixed with an in-process event, the lowest signalled index wins.
    HANDLE local = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    SetEvent(created);
    // Both are signalled at first. Index 0 wins and that wait resets it, so the second call finds
    // only the manual-reset event at index 1.
    HANDLE both[2] = {opened, local};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    CloseHandle(local);
    CloseHandle(opened);
    CloseHandle(created);
    // The name goes away with the last handle to the event, so opening it now fails.
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "Local\\probe_1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedObjects, NamedObjectsAreReadableByTheirOwnerOnly) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Local\\map_2");
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "Local\\evt_3");
    ASSERT_NE(mapping, nullptr);
    ASSERT_NE(event, nullptr);
    // The name made from an empty string is the common start of this machine's shared names, which
    // lets the loop pass over entries of other programs.
    const std::string prefix = simSharedMemoryName("");
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = "/" + entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        ++seen;
    }
    // One file for the mapping and one for the event; without this count the loop would also pass
    // if it had matched nothing.
    EXPECT_EQ(seen, 2);
    CloseHandle(event);
    CloseHandle(mapping);
}

// The engine sets a child's event once per block: the kernel is asked to wake
// only a thread that sleeps on it, and no set is lost between a waiter's last
// look at the word and its sleep.
TEST_F(NamedObjects, ASetCallsTheKernelOnlyWhileSomeoneSleepsAndNeverLosesAWaiter) {
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "Local\\ping_4");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "Local\\pong_5");
    HANDLE pingOpened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Local\\ping_4");
    HANDLE pongOpened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "Local\\pong_5");
    ASSERT_TRUE(ping && pong && pingOpened && pongOpened);

    const uint64_t before = namedEventWakesIssued();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(SetEvent(ping));
    EXPECT_EQ(namedEventWakesIssued(), before);
    // Takes the one signal the hundred sets left behind. Otherwise it would release the partner's
    // first wait early and put the rounds out of step.
    EXPECT_EQ(WaitForSingleObject(pingOpened, 0), WAIT_OBJECT_0);

    constexpr int kRounds = 20000;
    int answered = 0;
    // Each side waits for the other's set, so one lost wake stops the exchange. The 5000 ms limit
    // turns that into a failed count and lets both loops end, so the join returns. The plain
    // counter answered is read only after the join.
    std::thread partner([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(pingOpened, 5000) != WAIT_OBJECT_0) return;
            SetEvent(pong);
            ++answered;
        }
    });
    int completed = 0;
    for (int i = 0; i < kRounds; ++i) {
        SetEvent(ping);
        if (WaitForSingleObject(pongOpened, 5000) != WAIT_OBJECT_0) break;
        ++completed;
    }
    partner.join();
    EXPECT_EQ(completed, kRounds);
    EXPECT_EQ(answered, kRounds);
    // Some of those waits slept, and their sets woke them.
    EXPECT_GT(namedEventWakesIssued(), before);
    for (HANDLE h : {ping, pong, pingOpened, pongOpened}) CloseHandle(h);
}

}  // namespace named_event_test
