/*
 * Drives AppRouting in two ways. The fixture's cases start it on the simulated machine and collect
 * what its change callback announces; they wait for a publication and guard what the callback
 * shares with a mutex or an atomic. The callback is set before start, so that the first
 * publication is caught too. The AppRoutingSeen cases leave it unstarted, give it a Unix clock of
 * their own and read back through sections what noteSeen did.
 */
#include "engine/routing/app_routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "tests/routing/app_routing_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace app_routing_test {

namespace {

constexpr const char* kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";

using AppRoutingTest = AppRoutingFixture;

TEST_F(AppRoutingTest, StartPublishesOnTheWorkerAndEveryMonitorChangePublishesAgain) {
    // The store must be on disk before start reads it; the temporary stream closes the file at the
    // end of this statement. The app is on n: because loading forgets a c: identity whose
    // executable is gone.
    std::ofstream(dir.file("lasso.json"))
        << R"({"seen": [{"identity": "n:\\apps\\kept.exe", "displayName": "Kept", "lastSeenUnix": 1}]})";
    std::vector<nlohmann::json> announced;
    std::mutex announcedMutex;
    routing.setChangeCallback([&](const std::string& text) {
        std::lock_guard<std::mutex> lock(announcedMutex);
        announced.push_back(nlohmann::json::parse(text));
    });
    const auto publications = [&] {
        std::lock_guard<std::mutex> lock(announcedMutex);
        return announced.size();
    };
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitFor([&] { return publications() >= 1; }));
    // The store's remembered app is seeded into the monitor's list, and so published.
    ASSERT_TRUE(waitFor([&] {
        // The lock is held for the whole check, since a push_back by the callback could move the
        // elements and leave the reference apps dangling.
        std::lock_guard<std::mutex> lock(announcedMutex);
        const nlohmann::json& apps = announced.back()["apps"];
        return apps.size() == 1 && apps[0]["identity"] == "n:\\apps\\kept.exe" && apps[0]["derivedName"] == "Kept" &&
               apps[0]["present"] == false;
    }));
    const size_t before = publications();
    ASSERT_EQ(startSimApp({4242, "C:\\Apps\\Player.exe", "", "", false, {}}), "");
    uint64_t serial = 0;
    ASSERT_EQ(openAudioSession(kSpeakers, 4242, AudioSessionStateActive, &serial), "");
    SimMachine::syncCurrent();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(announcedMutex);
        return announced.size() > before && announced.back()["apps"].size() == 2;
    }));
}

TEST_F(AppRoutingTest, ChannelInputsAreNotedAndClearedWithAPublication) {
    std::atomic<int> publications{0};
    routing.setChangeCallback([&](const std::string&) { ++publications; });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitFor([&] { return publications.load() >= 1; }));
    const int before = publications.load();
    routing.noteChannelInput(2, "{0.0.1.00000000}.{mic}");
    routing.noteChannelInput(3, "{0.0.1.00000000}.{line}");
    // An empty id takes the channel's entry out, so only channel 2 remains. Clearing publishes
    // too, hence before + 3 for the three calls.
    routing.noteChannelInput(3, "");
    EXPECT_EQ(routing.channelInputs(), (std::map<int32_t, std::string>{{2, "{0.0.1.00000000}.{mic}"}}));
    EXPECT_TRUE(waitFor([&] { return publications.load() >= before + 3; }));
    routing.stop();
    // A second stop must do no harm, and an operation asked for afterwards gets the timeout reply,
    // not its function's text.
    routing.stop();
    EXPECT_EQ(routing.runOperation("r", "i", [] { return std::string("ran"); }), AppRouting::timeoutReply("r", "i"));
}

}  // namespace

namespace {

AppRecord seenApp(const std::string& identity) {
    AppRecord app;
    app.identity = identity;
    app.displayName = identity;
    return app;
}

TEST(AppRoutingSeen, AnUnchangedSightingCountsOnceEvery300Seconds) {
    AppRouting routing;
    int64_t now = 1000000;
    routing.setUnixClock([&] { return now; });
    EXPECT_TRUE(routing.noteSeen(seenApp("n:\\a.exe"), false));
    now += 299;
    EXPECT_FALSE(routing.noteSeen(seenApp("n:\\a.exe"), false));
    // The clock is now at 1000599, 300 seconds after the refused sighting and 599 after the
    // counted one, so the next sighting counts whichever the interval runs from.
    now += 300;
    EXPECT_TRUE(routing.noteSeen(seenApp("n:\\a.exe"), false));
    EXPECT_TRUE(routing.noteSeen(seenApp("n:\\a.exe"), true));  // chosen now
    EXPECT_EQ(routing.sections().seen.at("n:\\a.exe").lastSeenUnix, now);
    AppRecord sounds = seenApp("system-sounds");
    sounds.isSystemSounds = true;
    EXPECT_FALSE(routing.noteSeen(sounds, false));
    EXPECT_FALSE(routing.noteSeen(seenApp(""), false));
    EXPECT_EQ(routing.sections().seen.size(), 1u);
}

TEST(AppRoutingSeen, The61stEntryPushesOutTheOldestUnprotectedOne) {
    AppRouting routing;
    int64_t now = 1000;
    routing.setUnixClock([&] { return now; });
    for (int i = 0; i < 60; ++i) {
        // Each app gets a second of its own, 1001 for app100 up to 1060 for app159, so there is
        // one clear oldest entry.
        ++now;
        routing.noteSeen(seenApp("n:\\app" + std::to_string(100 + i) + ".exe"), false);
    }
    // The two oldest are protected: one assigned, one named.
    routing.withSections([](StoreSections& s) {
        s.assigned.insert("n:\\app100.exe");
        s.names["n:\\app101.exe"] = "Named";
    });
    ++now;
    // With app100 and app101 protected, app102, seen at 1003, is the oldest that may go, and the
    // list stays at 60.
    EXPECT_TRUE(routing.noteSeen(seenApp("n:\\new.exe"), false));
    const StoreSections s = routing.sections();
    EXPECT_EQ(s.seen.size(), 60u);
    EXPECT_EQ(s.seen.count("n:\\app100.exe") + s.seen.count("n:\\app101.exe"), 2u);
    EXPECT_EQ(s.seen.count("n:\\app102.exe"), 0u);
    // When every entry is protected the list grows.
    routing.withSections([](StoreSections& all) {
        for (auto& [identity, app] : all.seen) app.chosen = true;
    });
    ++now;
    routing.noteSeen(seenApp("n:\\newest.exe"), true);
    EXPECT_EQ(routing.sections().seen.size(), 61u);
}

}  // namespace

}  // namespace app_routing_test
