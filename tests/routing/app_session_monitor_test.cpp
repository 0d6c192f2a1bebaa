/*
 * Runs AppSessionMonitor on a simulated machine and checks the application list its own thread
 * builds from the audio sessions. A case sets up processes, known identities or seeds, starts the
 * monitor, then changes a session, moves TestClock on by 2000 ms to bring the next scan, and waits
 * in real time until the snapshot shows the result. The last case needs no thread: it checks the
 * text by which two lists are compared for changes.
 */
#include "engine/routing/app_session_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "tests/routing/png_check.h"
#include "tests/support/manual_clock.h"

namespace app_session_monitor_test {

namespace {

constexpr const char* kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr const char* kHeadphones = "{0.0.0.00000000}.{e6a09d42-7b1f-4c38-8d5e-0f2a9c4b6e73}";

class AppSessionMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cases of one program share the machine: each starts without applications.
        updateMachineJson([](nlohmann::json& m) {
            m["processes"] = nlohmann::json::array();
            m.erase("audioSessions");
        });
        // Set before any case starts the monitor, so no change goes uncounted; the counter is
        // atomic because the monitor calls back from its own thread.
        monitor.setChangeCallback([this] { ++changes; });
        ASSERT_EQ(startSimApp({4242, "C:\\Apps\\Player.exe", "", "", false, {}}), "");
        ASSERT_EQ(describeSimExecutable("C:\\Apps\\Player.exe", {"Player", false, "#cc3300"}), "");
    }
    void TearDown() override {
        // The monitor stops first, so that it is no longer scanning when the machine is let go.
        // The stop must also come before the members are destroyed, since changes goes before
        // monitor and the callback writes to it.
        monitor.stop();
        SimMachine::forgetCurrent();
    }
    uint64_t open(const char* endpoint, DWORD pid, AudioSessionState state, bool system = false) {
        uint64_t serial = 0;
        EXPECT_EQ(openAudioSession(endpoint, pid, state, &serial, system), "");
        return serial;
    }
    // The first record of the identity, or null.
    std::unique_ptr<AppRecord> find(const std::string& identity) const {
        for (const AppRecord& app : monitor.snapshot())
            if (app.identity == identity) return std::make_unique<AppRecord>(app);
        return nullptr;
    }
    // Scans land on the monitor's own thread: wait (in real time) until the list shows the expectation.
    template <typename Check>
    bool listShows(const std::string& identity, Check check) const {
        // A missing record counts as not yet shown, so this cannot prove an absence; the linger
        // case waits for find to return null instead.
        return waitFor([&] {
            auto app = find(identity);
            return app && check(*app);
        });
    }
    // Declared before the monitor, so the clock is there first and outlives it.
    ManualClock clock;
    AppSessionMonitor monitor;
    std::atomic<int> changes{0};
};

TEST_F(AppSessionMonitorTest, ASessionIsListedPlayingThenPresentThenGoneAfterTheLinger) {
    ASSERT_TRUE(monitor.start());
    // Once the monitor is in a timed wait, its first scan is over. Without this wait that scan
    // might already see the session opened below, and the count of 0 changes would prove nothing.
    ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() >= 1; }));
    EXPECT_EQ(changes.load(), 0);  // an empty first scan equals the initial signature
    const uint64_t session = open(kSpeakers, 4242, AudioSessionStateActive);
    TestClock::advanceMs(2000);
    ASSERT_TRUE(listShows("c:\\apps\\player.exe", [](const AppRecord& a) { return a.playing && a.present; }));
    auto player = find("c:\\apps\\player.exe");
    EXPECT_EQ(player->displayName, "Player");
    EXPECT_EQ(player->exePath, "C:\\Apps\\Player.exe");
    ASSERT_EQ(player->sessions.size(), 1u);
    EXPECT_EQ(player->sessions[0].pid, 4242u);
    EXPECT_EQ(player->sessions[0].endpointId, kSpeakers);
    EXPECT_FALSE(player->sessions[0].endpointName.empty());
    const std::vector<unsigned char> png = decodeBase64(player->iconPngBase64);
    // Checked before the next line reads four bytes; a PNG file opens with a signature of eight,
    // of which the first four are compared.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");

    ASSERT_EQ(setAudioSessionState(session, AudioSessionStateInactive), "");
    TestClock::advanceMs(2000);
    ASSERT_TRUE(listShows("c:\\apps\\player.exe", [](const AppRecord& a) { return !a.playing && a.present; }));

    ASSERT_EQ(closeAudioSession(session), "");
    TestClock::advanceMs(2000);
    ASSERT_TRUE(listShows("c:\\apps\\player.exe",
                          [](const AppRecord& a) { return !a.playing && !a.present && a.sessions.empty(); }));
    const int beforeLinger = changes.load();
    // The two steps bracket the linger: 84000 ms after the close was noticed the record is still
    // expected, and at 92000 ms it has to go.
    TestClock::advanceMs(84000);
    EXPECT_NE(find("c:\\apps\\player.exe"), nullptr);
    TestClock::advanceMs(8000);
    EXPECT_TRUE(waitFor([&] { return find("c:\\apps\\player.exe") == nullptr; }));
    // The removal is the one change reported; the time spent lingering adds none.
    EXPECT_EQ(changes.load(), beforeLinger + 1);
}

TEST_F(AppSessionMonitorTest, SystemSoundsAndOwnSessionsAndMovesAndKnownApps) {
    ASSERT_EQ(startSimApp({7, "C:\\Program Files\\vocari\\vocari-engine.exe", "", "", false, {}}), "");
    open(kSpeakers, 0, AudioSessionStateActive, true);
    open(kSpeakers, 7, AudioSessionStateActive);
    const uint64_t moving = open(kSpeakers, 4242, AudioSessionStateActive);
    // Given in capitals on purpose: it has to match the record listed as c:\apps\player.exe. It is
    // set before start, so the first scan already knows it.
    monitor.setKnownIdentities({"C:\\APPS\\PLAYER.EXE"});
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(listShows("system-sounds", [](const AppRecord& a) {
        return a.displayName == "System sounds" && a.isSystemSounds && a.iconPngBase64.empty();
    }));
    ASSERT_TRUE(listShows("c:\\apps\\player.exe", [](const AppRecord& a) { return a.playing; }));
    EXPECT_EQ(monitor.snapshot().size(), 2u);  // the engine's own session is never listed

    ASSERT_EQ(moveAudioSession(moving, kHeadphones), "");
    TestClock::advanceMs(2000);
    ASSERT_TRUE(listShows("c:\\apps\\player.exe", [](const AppRecord& a) {
        return a.sessions.size() == 1 && a.sessions[0].endpointId == kHeadphones;
    }));
    // A known identity outlives the linger time.
    ASSERT_EQ(closeAudioSession(moving), "");
    // Longer than the 92000 ms by which the previous case sees an unknown application gone, yet
    // this one stays listed as not present.
    TestClock::advanceMs(100000);
    // The monitor's worker notices the closed session on its own thread.
    EXPECT_TRUE(listShows("c:\\apps\\player.exe", [](const AppRecord& a) { return !a.present; }));
}

TEST_F(AppSessionMonitorTest, AnUnopenableProcessIsNamedFromItsSessionAndSeedsAreListed) {
    ASSERT_EQ(startSimApp({5000, "C:\\Admin\\Tool.exe", "", "", true, {}}), "");
    open(kSpeakers, 5000, AudioSessionStateActive);
    AppRecord seed;
    seed.identity = "c:\\apps\\remembered.exe";
    seed.displayName = "Remembered";
    // The empty record has no identity and must be dropped: the final count of 2 is the tool and
    // the seed. Player.exe runs too but has no session, so it is not listed.
    monitor.addApps({seed, AppRecord{}});
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(listShows("c:\\admin\\tool.exe", [](const AppRecord& a) { return a.playing; }));
    ASSERT_TRUE(listShows("c:\\apps\\remembered.exe",
                          [](const AppRecord& a) { return !a.present && a.displayName == "Remembered"; }));
    EXPECT_EQ(monitor.snapshot().size(), 2u);
}

// The owner seeds from its own threads whenever it likes; a stop between two
// starts once closed the wake event those calls were still setting.
TEST_F(AppSessionMonitorTest, SeedsArriveSafelyWhileTheMonitorStopsAndStarts) {
    AppRecord seed;
    seed.identity = "c:\\apps\\remembered.exe";
    std::atomic<bool> seeding{true};
    std::atomic<int> seeded{0};
    std::thread seeder([&] {
        while (seeding.load()) {
            monitor.addApps({seed});
            ++seeded;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // On a loaded machine the twenty cycles could be over before the seeder
    // first ran, and there would be nothing to list.
    const bool seederRan = waitFor([&] { return seeded.load() > 0; });
    for (int cycle = 0; cycle < 20; ++cycle) {
        EXPECT_TRUE(monitor.start());
        monitor.stop();
    }
    seeding.store(false);
    seeder.join();
    // Asserted only after the join: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program. The loop uses EXPECT for the same reason.
    ASSERT_TRUE(seederRan);
    ASSERT_TRUE(monitor.start());
    EXPECT_TRUE(listShows("c:\\apps\\remembered.exe", [](const AppRecord& a) { return !a.present; }));
}

TEST(AppSessionMonitorSignature, WritesPresenceAndEverySession) {
    AppRecord a;
    a.identity = "c:\\a.exe";
    a.present = true;
    a.sessions = {{4242, 1, "E", "", ""}};
    AppRecord b;
    b.identity = "c:\\b.exe";
    b.present = false;
    // Each record is its identity, P or - for presence, then its sessions, closed by a semicolon.
    // The session {4242, 1, "E"} becomes 4242:1:E with a comma after it, and a record without
    // sessions leaves that part empty.
    EXPECT_EQ(AppSessionMonitor::changeSignature({a, b}), "c:\\a.exe|P|4242:1:E,;c:\\b.exe|-|;");
}

}  // namespace

}  // namespace app_session_monitor_test
