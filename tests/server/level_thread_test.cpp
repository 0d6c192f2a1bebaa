// The level thread on a running server with an engine: the levels heartbeat,
// the loudness cadences and the containment of a failing tick.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/level_tick.h"
#include "platform/sim/virtual_driver.h"
#include "tests/server/levels_keys.h"
#include "tests/support/output_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_client.h"

namespace level_thread_test {

namespace {
using Clock = std::chrono::steady_clock;

// Gives an empty string for text that does not parse, is no object or has no "type", so callers
// can compare without checking first. A "type" that is not a string would make get throw.
std::string typeOf(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : std::string();
}

// Builds an engine with empty driver and device lists and a server on top of it, but does not
// start either: some tests start the server and read its frames through a socket, others call
// runLevelTick themselves on the test's own thread.
class LevelThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the engine is built, so that whatever reads the variable from then on finds
        // this test's own folder.
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                                R"({"type":"no_asio"})", engine.get());
    }
    void TearDown() override {
        // The server was given a raw pointer to the engine, so it has to go first. stop() is also
        // reached here for tests that never started the server and for one that has already
        // stopped it, so it must tolerate both.
        server->stop();
        server.reset();
        engine.reset();
        releaseDriverSharedMemory();
    }

    // Every text frame that arrives within the time.
    std::vector<std::string> collect(WsTestClient& client, int ms) {
        std::vector<std::string> texts;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            WsFrame frame;
            // The deadline is checked only between reads, so a frame that comes in during a read
            // begun before the end is still kept.
            if (!client.readFrame(frame, 200)) continue;
            // Opcode 1 is a WebSocket text frame; other kinds are read and dropped.
            if (frame.opcode == 1) texts.push_back(frame.payload);
        }
        return texts;
    }

    // Declared before the engine and the server, so it is destroyed after them.
    TempDir root;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
};
}  // namespace

// Counts the frames of one second by type and checks their order as well as their number: a
// momentary reading after every fifth levels frame, and stats after every 25th, directly behind
// the momentary one.
TEST_F(LevelThreadTest, AClientReceivesAboutAHundredLevelsASecondWithLoudnessBetween) {
    ASSERT_TRUE(server->start());
    WsTestClient client;
    ASSERT_TRUE(client.open());
    collect(client, 200);  // the greeting and the first ticks
    const std::vector<std::string> texts = collect(client, 1000);

    int levels = 0, momentary = 0, stats = 0;
    // -1 means no momentary reading has been seen yet. The collection may begin in the middle of a
    // group of five, so the first group is not measured.
    int levelsSinceMomentary = -1;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string type = typeOf(texts[i]);
        if (type == "levels") {
            ++levels;
            if (levelsSinceMomentary >= 0) ++levelsSinceMomentary;
            EXPECT_TRUE(texts[i].ends_with(",\"persona_active_count\":0}")) << texts[i];
            // ordered_json keeps the keys in the order they were sent, where nlohmann::json would
            // sort them, so this comparison also fixes the order on the wire.
            const auto ordered = nlohmann::ordered_json::parse(texts[i]);
            std::vector<std::string> keys;
            for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
            EXPECT_EQ(keys, kAlwaysPresent);
        } else if (type == "output_momentary") {
            ++momentary;
            if (levelsSinceMomentary >= 0) {
                EXPECT_EQ(levelsSinceMomentary, 5);
            }
            levelsSinceMomentary = 0;
            // The first collected frame has its predecessor in the batch thrown away above, so
            // there is nothing to compare it with.
            if (i > 0) {
                EXPECT_EQ(typeOf(texts[i - 1]), "levels");
            }
        } else if (type == "output_stats") {
            ++stats;
            if (i > 0) {
                EXPECT_EQ(typeOf(texts[i - 1]), "output_momentary") << "both fall on one tick: momentary first";
            }
        }
    }
    std::printf("levels in one second: %d, output_momentary: %d, output_stats: %d\n", levels, momentary, stats);
    // 10 ms of sleep plus the tick's work: a little under 100 a second.
    EXPECT_GE(levels, 50);
    // A hundred sleeps of 10 ms fit in the second; one more frame is allowed for the edges.
    EXPECT_LE(levels, 101);
    // With 95 levels this expects 19 momentary readings, give or take 2, and 95 / 25 = 3 stats,
    // give or take 1.
    EXPECT_NEAR(momentary, levels / 5, 2);
    EXPECT_NEAR(stats, levels / 25, 1);

    // A silent engine that has run some passes: absent loudness everywhere.
    for (const std::string& text : texts) {
        // Only the first momentary reading is compared, as whole text, so the twelve values and
        // their four decimals must match exactly.
        if (typeOf(text) != "output_momentary") continue;
        EXPECT_EQ(text, R"({"type":"output_momentary","lufs":[)" + [] {
            std::string values;
            for (int i = 0; i < 12; ++i) values += i ? ",-200.0000" : "-200.0000";
            return values;
        }() + "]}");
        break;
    }
}

TEST_F(LevelThreadTest, AFailingTickIsReportedOnceAndLevelsResume) {
    OutputCapture capture;
    // The console the diagnostics write to is gone: the first tick's clock
    // line throws out of the tick.
    std::atomic<int> refused{0};
    // Installed before start(), so that the first tick of the level thread already meets the
    // throwing sink.
    server->diagnosticOutput.sink = [&](bool, const std::string&) {
        refused.fetch_add(1);
        throw std::runtime_error("console gone");
    };
    ASSERT_TRUE(server->start());
    WsTestClient client;
    ASSERT_TRUE(client.open());
    collect(client, 200);
    // Without a refusal no tick would have failed, and the levels counted below would prove
    // nothing.
    ASSERT_GT(refused.load(), 0);
    int levels = 0;
    for (const std::string& text : collect(client, 300)) levels += typeOf(text) == "levels";
    EXPECT_GT(levels, 10) << "the thread goes on after the failed tick";
    // A later failure of the process is not reported again.
    reportDroppedLevelTick("again");
    const std::string err = capture.err();
    // The first count rules out a second report with any reason, such as the "again" passed above;
    // the next one fixes the full wording of the single line.
    EXPECT_EQ(countOf(err, "levels tick dropped"), 1u) << err;
    EXPECT_EQ(countOf(err, "[vocari-engine] levels tick dropped (console gone) \xE2\x80\x94 broadcaster contained, "
                           "engine alive\n"),
              1u)
        << err;
}

// The counter holds a running total, while the line names the increase and the total: going from 0
// to 2 prints 2 (2 total), then from 2 to 3 prints 1 (3 total).
TEST_F(LevelThreadTest, RackLayoutLinesReportWhatMoved) {
    OutputCapture capture;
    ASSERT_TRUE(server->start());
    // Polls every 5 ms for at most three seconds and asks once more at the end, so a condition met
    // at the last moment still counts.
    const auto waitFor = [&](auto done) {
        const auto end = Clock::now() + std::chrono::seconds(3);
        while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    engine->published.unplacedNodes.store(2);
    ASSERT_TRUE(waitFor([&] { return countOf(capture.err(), "rack layout") == 1; }));
    // Raised only after the first line has appeared; otherwise one tick could see the step from 0
    // to 3 and print a single line.
    engine->published.unplacedNodes.store(3);
    ASSERT_TRUE(waitFor([&] { return countOf(capture.err(), "rack layout") == 2; }));
    EXPECT_EQ(countOf(capture.err(), "[EngineServer] rack layout could not place 2 node(s); a channel is short an "
                                     "effect (2 total)\n"),
              1u);
    EXPECT_EQ(countOf(capture.err(), "could not place 1 node(s); a channel is short an effect (3 total)\n"), 1u);
}

TEST_F(LevelThreadTest, WithheldTicksArePrintedOncePerSecondThatMovedThem) {
    ManualClock clock;  // holds the once-a-second gate until the test moves it
    OutputCapture capture;
    // Set before the start, so the first check finds 100 + 107 = 207 against zeros. The indexes
    // are the channel and then the cause: [0][0] prints as ch0.catchup, [3][2] as ch3.short.
    engine->published.channelWithheldTicks[0][0].store(100);
    engine->published.channelWithheldTicks[3][2].store(107);
    ASSERT_TRUE(server->start());
    WsTestClient watcher;
    ASSERT_TRUE(watcher.open());
    // Uses the levels frames as a tick counter, because the test's clock stands still. A failed
    // ASSERT inside a lambda leaves only the lambda, so each call is wrapped in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    const auto waitLevelTicks = [&](int count) {
        WsFrame frame;
        for (int seen = 0; seen < count;) {
            ASSERT_TRUE(watcher.readFrame(frame));
            seen += frame.opcode == 1 && typeOf(frame.payload) == "levels";
        }
    };
    const auto linesNow = [&] { return countOf(capture.out(), "audio withheld"); };
    ASSERT_NO_FATAL_FAILURE(waitLevelTicks(3));
    EXPECT_EQ(countOf(capture.out(), "[vocari-engine] audio withheld: ticks +207 (total 207), on ch0.catchup+100 "
                                     "ch3.short+107\n"),
              1u)
        << "the first second compares with zeros";

    // Adds 2 + 3 = 5 to the earlier 207, which makes the total of 212 expected further down.
    engine->published.channelWithheldTicks[0][0].fetch_add(2);
    engine->published.channelWithheldTicks[3][2].fetch_add(3);
    // Twenty more ticks give a line printed too early the chance to show up before its absence is
    // checked.
    ASSERT_NO_FATAL_FAILURE(waitLevelTicks(20));
    EXPECT_EQ(linesNow(), 1u) << "not before the second is over";
    TestClock::advanceMs(1000);
    // Waits for several frames, since some sent before the clock moved may still be unread.
    ASSERT_NO_FATAL_FAILURE(waitLevelTicks(5));
    EXPECT_EQ(countOf(capture.out(), "[vocari-engine] audio withheld: ticks +5 (total 212), on ch0.catchup+2 "
                                     "ch3.short+3\n"),
              1u)
        << capture.out();
    TestClock::advanceMs(1000);
    ASSERT_NO_FATAL_FAILURE(waitLevelTicks(5));
    EXPECT_EQ(linesNow(), 2u) << "a second without change prints nothing";
    // Unlike the withheld line, this one stays single over all the seconds the test steps through.
    EXPECT_EQ(countOf(capture.out(), "[vocari-engine] clock source: "), 1u);
}

// Routes channel 0 to strip 6 and plays the test pattern there, then reads the result from the
// frames alone. Strip 7 gets nothing and must stay at -150, which shows that the signal reaches
// just the strip it was sent to.
TEST_F(LevelThreadTest, ARunningEngineShowsItsBusOnTheWire) {
    engine->start(true);
    ASSERT_NE(engine->mix.controlHandle, nullptr);
    engine->setRoute(0, 6, true);
    engine->setTestOutputPattern(6, true);
    ASSERT_TRUE(server->start());
    WsTestClient client;
    ASSERT_TRUE(client.open());
    // Both start at the value that stands for silence, so if no frame arrived the checks at the
    // end fail instead of passing by accident.
    float loudest = -150.0f;
    double momentary = -200.0;
    std::vector<int> busIds;
    std::string clock;
    for (const std::string& text : collect(client, 1500)) {
        const auto j = nlohmann::json::parse(text);
        if (j["type"] == "levels") {
            // Keeps the maximum over the whole time, since a single reading need not contain the
            // top of the ramp. Half of full scale is 20 * log10(0.5) = -6.02 dB.
            loudest = std::max(loudest, j["output_peak_db"][6].get<float>());
            EXPECT_EQ(j["output_peak_db"][7].get<float>(), -150.0f);
            // Overwritten by each levels frame, so the checks below see the state of the last one,
            // after the engine has had time to publish.
            busIds = j["bus_active_strip_ids"].get<std::vector<int>>();
            clock = j["clock_source"];  // "none" until the first pass has published
        } else if (j["type"] == "output_momentary") {
            momentary = j["lufs"][6].get<double>();
        }
    }
    // The pattern's ramp peaks at 0.5, about -6 dBFS.
    EXPECT_NEAR(loudest, -6.0f, 0.5f);
    EXPECT_GT(momentary, -40.0) << "a 10 Hz ramp: the K-weighting keeps little of it, but not nothing";
    EXPECT_EQ(busIds, (std::vector<int>{6}));
    EXPECT_EQ(clock, "timer");
    // Same order as in TearDown: the server, which works with the engine, stops before the
    // engine's workers are joined.
    server->stop();
    engine->joinWorkers();
}

// Thirty ticks are enough to pass the fifth and the 25th, where the loudness readings fall. The
// levels text is not cleared in between, so text from an earlier tick would not go unnoticed.
TEST_F(LevelThreadTest, NoLevelsTextIsFormattedWhileNoClientIsConnected) {
    LevelThreadState state;
    for (int tick = 0; tick < 30; ++tick) {
        runLevelTick(*server, state);
        EXPECT_TRUE(state.levels.empty()) << tick;
    }
}

// The level thread never waits for a client: one that takes nothing has its
// outbox filled to a bound, and from then on each tick's readings replace
// the stale ones of their kind, so the newest always wait and nothing more.
TEST_F(LevelThreadTest, AClientThatTakesNothingIsKeptTheNewestReadingsWithinTheBound) {
    ManualClock clock;  // the client never ages into not reading
    // A connection without a real socket on a server that is not started: nothing drains its
    // outbox, so what the ticks queue stays there to be inspected.
    auto client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    {
        std::lock_guard<std::mutex> lock(server->clientsMutex);
        server->clients.push_back(client);
    }
    LevelThreadState state;
    constexpr int kTicks = 400;  // 400 levels, 80 momentary and 16 stats readings
    for (int tick = 0; tick < kTicks; ++tick) {
        state.levels.clear();  // as the thread does before each tick
        runLevelTick(*server, state);
    }

    std::lock_guard<std::mutex> lock(client->outboxMutex);
    EXPECT_LE(client->peakFrames, kOutboxLimit);
    EXPECT_LE(client->peakBytes, kOutboxByteLimit);
    EXPECT_EQ(server->outboxFramesDropped.load(), 0u) << "each reading had a stale one to replace";
    // Guards the iterator steps below, which go three frames back from the end.
    ASSERT_GE(client->outbox.size(), 3u);
    const auto last = client->outbox.end();
    // The 400th tick falls on both cadences, so it queues all three kinds in this order. kTicks
    // has to stay a multiple of 25, or the last frames would be others.
    EXPECT_EQ(typeOf((last - 3)->payload), "levels");
    EXPECT_EQ(typeOf((last - 2)->payload), "output_momentary");
    EXPECT_EQ(typeOf((last - 1)->payload), "output_stats");
    EXPECT_FALSE(client->retired);
}

namespace {
// Takes the outbox lock itself, and std::mutex is not recursive, so the caller must not hold it.
bool queuedTextWith(EngineServer::ClientConn& client, const std::string& part) {
    std::lock_guard<std::mutex> lock(client.outboxMutex);
    return std::any_of(client.outbox.begin(), client.outbox.end(),
                       [&](const OutFrame& frame) { return frame.payload.find(part) != std::string::npos; });
}
}  // namespace

// Capabilities that changed are owed to every client, and the level thread
// waits for none: a client whose outbox the client sessions filled as far as
// they queue gets them after what waits there; one whose outbox is at its
// bounds is retired.
TEST_F(LevelThreadTest, ChangedCapabilitiesReachEachClientOrRetireOneWithNoRoomForThem) {
    ManualClock clock;  // holds the once-a-second gate, and no client ages into not reading
    std::string hotplug = "active";
    // The hook reads the local by reference, so assigning to hotplug later changes what the next
    // check sees.
    server->hotplugStateHook = [&] { return hotplug; };
    auto slow = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    auto full = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
    {
        std::lock_guard<std::mutex> lock(server->clientsMutex);
        server->clients = {slow, full};
    }
    LevelThreadState state;
    runLevelTick(*server, state);  // its first check only primes the comparison
    // Queues small frames until the outbox is full. With toTheBounds false it stops earlier, as
    // soon as hasRoomFor(64) says no, which leaves the space beyond that check free for what the
    // level thread owes the client.
    const auto queueUntil = [&](EngineServer::ClientConn& client, bool toTheBounds) {
        for (;;) {
            {
                // The lock covers only the check and ends before enqueue is called.
                std::lock_guard<std::mutex> lock(client.outboxMutex);
                if (client.outbox.size() == kOutboxLimit || (!toTheBounds && !client.hasRoomFor(64))) return;
            }
            std::string frame = "{\"type\":\"waiting\"}";
            EngineServer::ClientConn::enqueue(*server, client, 1, frame);
        }
    };
    queueUntil(*slow, false);
    queueUntil(*full, true);

    hotplug = "unavailable";
    // The check runs at most once a second, so without this step the tick below would not look at
    // the changed state.
    TestClock::advanceMs(1000);
    // Opened after both outboxes are filled, so the count of retired clients covers only the tick
    // under test.
    OutputCapture capture;
    state.levels.clear();
    runLevelTick(*server, state);
    EXPECT_TRUE(queuedTextWith(*slow, R"("type":"capabilities")") &&
                queuedTextWith(*slow, R"("hotplug":"unavailable")"));
    EXPECT_FALSE(slow->retired);
    EXPECT_TRUE(full->retired);
    EXPECT_EQ(countOf(capture.out(), "[vocari-engine] client retired: "), 1u) << capture.out();
    // The bounds must hold for both clients, also for the slow one, which was given a frame after
    // its room check had already said no.
    for (const auto& client : {slow, full}) {
        std::lock_guard<std::mutex> lock(client->outboxMutex);
        EXPECT_LE(client->peakFrames, kOutboxLimit);
        EXPECT_LE(client->peakBytes, kOutboxByteLimit);
    }
}

}  // namespace level_thread_test
