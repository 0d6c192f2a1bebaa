// The drop watch tick by tick, on a fake server and engine: which drops are
// reported, which are held back and why, the events' texts, and the replays.
#include "engine/diagnostics/drop_watch_tick.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/diagnostics/drop_events.h"

namespace drop_watch_test {

namespace {

constexpr uint64_t kStartUtc = 1'800'000'000'000;
constexpr int64_t kStartSteady = 1'000'000;

class FakeHost : public DropWatchHost {
public:
    // counters reads s while it builds a separate copy, and s is replaced only after that copy is
    // complete.
    void fillEngineCounters(DropWatchSnapshot& s) override { s = engine.counters(s); }
    RouteMatrix audibleRoutes() override {
        ++routeCopies;
        return routes;
    }
    std::vector<uint64_t> clientSockets() override { return clients; }
    void write(uint64_t socket, const std::string& text) override { written[socket].push_back(text); }
    void logLine(const std::string& line) override { lines.push_back(line); }

    // What the engine reports: the counters a test moves, and the pass count.
    struct Engine {
        DropWatchSnapshot state;
        // Starts from the engine's state and puts back the fields the tick owns: clocks, clock
        // mode and size, and levels. A tick field left out of this list would be overwritten with
        // the value in state, so a new one has to be added here.
        DropWatchSnapshot counters(const DropWatchSnapshot& tick) const {
            DropWatchSnapshot s = state;
            s.nowMs = tick.nowMs;
            s.tickCountMs = tick.tickCountMs;
            s.unbiasedMs = tick.unbiasedMs;
            s.clockMode = tick.clockMode;
            s.clockTickFrames = tick.clockTickFrames;
            s.channelDb = tick.channelDb;
            s.stripDb = tick.stripDb;
            return s;
        }
    } engine;

    RouteMatrix routes{};
    // The sockets counted as connected. A watcher missing here gets no further events, which is
    // why ask adds its socket.
    std::vector<uint64_t> clients;
    std::map<uint64_t, std::vector<std::string>> written;
    std::vector<std::string> lines;
    // Counts the calls to audibleRoutes, so a test can show that ticks without a drop do not ask
    // for the routes.
    int routeCopies = 0;
};

// A server's drop watch and the machine around it, moved on 10 ms (one mix
// pass) per tick.
class DropWatchTest : public ::testing::Test {
protected:
    DropWatchTest() {
        stampEngineStart(watch, kStartUtc, kStartSteady, true, kStartUtc);
        // With this marker hardware outputs count as running although no output state is set, so
        // strip 1 is audible without more setup.
        host.engine.state.streamMarker = kDropNoStreamInfo;
        in.clockSource = "timer";
        in.clockTickFrames = 480;
        // -150 dB is far below the -60 dB bound, so nothing counts as heard until a test raises a
        // level.
        in.channelDb.fill(-150.0f);
        in.stripDb.fill(-150.0f);
        in.steadyMs = kStartSteady;
        in.utcMs = kStartUtc;
    }

    // Moves the clocks and the pass count together. tickCountMs and unbiasedMs must advance by the
    // same amount, because the first running ahead of the second by more than 1000 ms is read as a
    // sleep.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            in.steadyMs += 10;
            in.utcMs += 10;
            in.tickCountMs += 10;
            in.unbiasedMs += 10;
            host.engine.state.mixPasses += 1;
            runDropWatchTick(watch, host, in);
        }
    }
    // Runs ticks until the watch prints a line (at most n); the lines printed.
    std::vector<std::string> tickUntilLine(int n) {
        // Only lines printed after this point are returned; the result is empty when n ticks print
        // nothing.
        const size_t before = host.lines.size();
        for (int i = 0; i < n && host.lines.size() == before; ++i) tick();
        return {host.lines.begin() + long(before), host.lines.end()};
    }
    void ask(uint64_t socket, uint64_t startUtc, uint64_t sinceSeq) {
        if (std::find(host.clients.begin(), host.clients.end(), socket) == host.clients.end())
            host.clients.push_back(socket);
        // This only queues the request and turns enabled on; the answer comes with the next tick.
        queueDropWatchRequest(watch, enabled, socket, startUtc, sinceSeq);
    }
    // Channel 2 heard on hardware strip 1 through an audible route, with a
    // WASAPI capture stream; `strip` may be a bus instead.
    void soundOn(uint32_t strip) {
        host.routes.at(2, strip) = 1;
        in.channelDb[2] = -20.0f;
        in.stripDb[strip] = -20.0f;
        // Class 1 makes channel 2's records wait 14 mix passes. Tests that want their lines sooner
        // set it to 0.
        host.engine.state.channelClass[2] = 1;
    }
    void pastSettling() {
        // Sets steadyMs and does not add to it, so the tick below runs 10,010 ms after the engine
        // start however many short ticks came before. Only the steady clock jumps; tickCountMs and
        // unbiasedMs stay level, so the jump is not taken for a sleep.
        in.steadyMs = kStartSteady + 10'000;
        tick();
    }
    // operator[] creates an empty entry for a socket that was never written, so asking about one
    // gives an empty list.
    std::vector<std::string> eventsTo(uint64_t socket) { return host.written[socket]; }

    StreamWatch watch;
    std::atomic<bool> enabled{false};
    FakeHost host;
    DropWatchTickInputs in;
};

// A start of 0 does not match this engine's, hence "another engine start". No event exists yet, so
// the replay is empty, but its line is printed all the same.
TEST_F(DropWatchTest, AFirstRequestIsAnsweredWithItsReplayLine) {
    ask(7, 0, 0);
    EXPECT_TRUE(enabled.load());
    tick();
    ASSERT_EQ(host.lines.size(), 1u);
    EXPECT_EQ(host.lines[0], "drop watch: a client asked (another engine start, since_seq=0), replayed 0 records");
    EXPECT_TRUE(eventsTo(7).empty());
}

TEST_F(DropWatchTest, AnAudibleZeroFillIsReportedOnceItsStreamHadTimeToSettle) {
    ask(7, kStartUtc, 0);
    soundOn(1);
    pastSettling();
    tick(5);
    host.lines.clear();

    // The counters are running totals. The watch reports what was added since it last looked, here
    // x3.
    host.engine.state.routes.at(2, 1)[kRouteZeroFills] += 3;
    // The next tick runs this pass and sees the drop. The line comes 14 passes later, on the
    // fifteenth tick, well within the limit of 40.
    const uint64_t passAtDrop = host.engine.state.mixPasses + 1;
    const std::vector<std::string> lines = tickUntilLine(40);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio drop: seq=1 zero_fill ch2->strip1 x3");
    EXPECT_EQ(host.engine.state.mixPasses, passAtDrop + 14) << "held while the capture stream may still explain it";

    ASSERT_EQ(eventsTo(7).size(), 1u);
    // at_utc_ms is the time of the tick that reports, 140 ms after the tick that saw the drop.
    EXPECT_EQ(eventsTo(7)[0], R"({"type":"audio_drop","engine_start_utc_ms":1800000000000,"seq":1,"at_utc_ms":)" +
                                  std::to_string(in.utcMs) +
                                  R"(,"sites":[{"kind":"zero_fill","ch":2,"strip":1,"count":3}]})");
}

TEST_F(DropWatchTest, ABusNobodyMeasuredCountsAsRecordedAndSaysSo) {
    ask(7, kStartUtc, 0);
    soundOn(8);
    pastSettling();
    host.engine.state.routes.at(2, 8)[kRouteZeroFills] += 2;
    std::vector<std::string> lines = tickUntilLine(40);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio drop: seq=1 zero_fill ch2->strip8 x2 (bus recording not measured, counted as recorded)");

    // Once the listener has seen a recorder on that bus, the note goes.
    watch.listenerPolledMs.store(in.steadyMs);
    // Strip 8 is bus 2, since the buses start at strip 6.
    watch.busCapturing[2].store(1);
    // Puts the next drop more than a second after the first report, past the throttle. The
    // listener's poll is 1010 ms old by then and still counts as a measurement.
    in.steadyMs += 1000;
    host.engine.state.routes.at(2, 8)[kRouteZeroFills] += 1;
    lines = tickUntilLine(40);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio drop: seq=2 zero_fill ch2->strip8 x1");
}

TEST_F(DropWatchTest, DropsWhileTheEngineSettlesAreHeldBackWithoutAnEventOrASeq) {
    ask(7, kStartUtc, 0);
    soundOn(1);
    // 30 ms after the start is well inside its settling time.
    tick(3);
    host.lines.clear();
    host.engine.state.routes.at(2, 1)[kRouteZeroFills] += 4;
    std::vector<std::string> lines = tickUntilLine(40);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio drop held back: zero_fill ch2->strip1 x4 (settling: engine start)");
    EXPECT_TRUE(eventsTo(7).empty());

    pastSettling();
    in.steadyMs += 1000;
    host.engine.state.routes.at(2, 1)[kRouteZeroFills] += 1;
    lines = tickUntilLine(40);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio drop: seq=1 zero_fill ch2->strip1 x1") << "the held-back drop used no seq";
}

// The stall names no channel, so it does not wait the 14 passes that a capture stream costs: the
// line comes within 5 ticks. Sound is live on strip 1, yet a stall still makes no event.
TEST_F(DropWatchTest, AnAudibleMixStallIsOnlyPrinted) {
    ask(7, kStartUtc, 0);
    soundOn(1);
    pastSettling();
    host.lines.clear();
    host.engine.state.mixStalls += 1;
    const std::vector<std::string> lines = tickUntilLine(5);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio drop held back: mix_stall x1 (report only)");
    EXPECT_TRUE(eventsTo(7).empty());
}

// A sleep shows as tickCountMs running ahead of unbiasedMs between two ticks. The bound is strict:
// 1000 ms is no wake, 1001 ms is one.
TEST_F(DropWatchTest, AMachineThatSleptMoreThanASecondSettlesForTenSeconds) {
    struct Case {
        int64_t sleptMs;
        const char* line;
    };
    const Case cases[] = {
        {1500, "audio drop held back: mix_stall x1 (settling: wake)"},
        {1001, "audio drop held back: mix_stall x1 (settling: wake)"},
        {1000, "audio drop held back: mix_stall x1 (report only)"},
    };
    for (const Case& c : cases) {
        StreamWatch fresh;
        stampEngineStart(fresh, kStartUtc, kStartSteady, true, kStartUtc);
        FakeHost freshHost;
        freshHost.engine.state.streamMarker = kDropNoStreamInfo;
        DropWatchTickInputs tickIn = in;
        // 20 s after the engine start, so the start's own settling cannot be the reason printed.
        tickIn.steadyMs = kStartSteady + 20'000;
        tickIn.channelDb[2] = -20.0f;
        tickIn.stripDb[1] = -20.0f;
        freshHost.routes.at(2, 1) = 1;
        auto step = [&] {
            tickIn.steadyMs += 10;
            tickIn.tickCountMs += 10;
            tickIn.unbiasedMs += 10;
            freshHost.engine.state.mixPasses += 1;
            runDropWatchTick(fresh, freshHost, tickIn);
        };
        // Gives the watch a pair of clock readings to compare the next tick with.
        step();
        tickIn.tickCountMs += c.sleptMs;  // the unbiased clock left the sleep out
        step();
        // The stall is seen one tick after the wake. No client has asked, so there is no replay
        // line and the held-back line stands alone.
        freshHost.engine.state.mixStalls += 1;
        step();
        ASSERT_EQ(freshHost.lines.size(), 1u) << c.sleptMs;
        EXPECT_EQ(freshHost.lines[0], c.line) << c.sleptMs;
        if (c.sleptMs < 1001) continue;
        // Still settling 9.9 s after the wake; no longer after 10 s.
        tickIn.steadyMs += 9'880;
        freshHost.engine.state.mixStalls += 1;
        step();
        EXPECT_EQ(freshHost.lines.back(), c.line);
        // The previous stall was seen 9,900 ms after the wake. This jump and the step's 10 ms put
        // the next one at 10,910 ms, which is also more than a second after the last line.
        tickIn.steadyMs += 1'000;
        freshHost.engine.state.mixStalls += 1;
        step();
        EXPECT_EQ(freshHost.lines.back(), "audio drop held back: mix_stall x1 (report only)");
    }
}

// A zero fill can be nothing more than the end of a sound, so its record waits to see whether the
// channel goes on. Here the levels fall to -150 dB one tick after the drop and stay there; within
// the 150 ticks (1.5 s) allowed the drop is printed as held back.
TEST_F(DropWatchTest, AZeroFillAfterWhichTheChannelStaysQuietIsSoundStopped) {
    ask(7, kStartUtc, 0);
    soundOn(1);
    pastSettling();
    host.engine.state.channelClass[2] = 0;  // no stream to wait for
    tick();
    host.lines.clear();
    host.engine.state.routes.at(2, 1)[kRouteZeroFills] += 1;
    tick();
    in.channelDb[2] = -150.0f;
    in.stripDb[1] = -150.0f;
    const std::vector<std::string> lines = tickUntilLine(150);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "audio drop held back: zero_fill ch2->strip1 x1 (sound stopped)");
}

TEST_F(DropWatchTest, DropsWithinASecondOfAReportWaitAndLeaveTogether) {
    ask(7, kStartUtc, 0);
    soundOn(1);
    host.engine.state.channelClass[2] = 0;
    pastSettling();
    host.engine.state.routes.at(2, 1)[kRouteWithheldTicks] += 1;  // report only, but starts the 1 s throttle
    tickUntilLine(5);
    host.lines.clear();
    // Strip 7 is raised for its own failure below; strip 6 stays at -150 dB.
    in.stripDb[7] = -20.0f;
    watch.listenerPolledMs.store(in.steadyMs);
    // Bus 1 is strip 7. Polled and recorded, it is reported without the note about an unmeasured
    // bus.
    watch.busCapturing[1].store(1);
    // Bus 0 fails in the very tick that brings its first written frames, so the failure is put
    // down to settling. Bus 1 gets its first frames here too but fails one tick later, when it
    // already counts as written, and is reported.
    host.engine.state.busWriteFails[0] += 1;
    host.engine.state.busFramesWritten[0] += 480;
    host.engine.state.busFramesWritten[1] += 480;
    tick();
    host.engine.state.busWriteFails[1] += 2;
    // Ends 510 ms after the report-only line, about halfway through the throttle.
    tick(50);
    EXPECT_TRUE(host.lines.empty()) << "within a second of the last report";
    const std::vector<std::string> lines = tickUntilLine(100);
    ASSERT_EQ(lines.size(), 1u);
    // One line carries both sites, the reported one first. It has seq=1, so the report-only line
    // before it used no number.
    EXPECT_EQ(lines[0], "audio drop: seq=1 bus_write_fail strip7 x2; held back: bus_write_fail strip6 x1 "
                        "(settling: bus not written)");
    ASSERT_EQ(eventsTo(7).size(), 1u);
    // The event names only the reported site; the held-back strip 6 appears in the printed line
    // alone.
    EXPECT_NE(eventsTo(7)[0].find(R"("sites":[{"kind":"bus_write_fail","strip":7,"count":2}])"), std::string::npos)
        << eventsTo(7)[0];
}

// Each case has its own watch and host: two quiet ticks, the disturbance, one tick that sees it,
// then the drop. The reason in the line must name that disturbance, or fall back to "report only"
// where the change does not count.
TEST_F(DropWatchTest, KnownDisturbancesExplainTheDropsThatFollowThem) {
    using Change = std::function<void(DropWatchSnapshot&, DropWatchTickInputs&)>;
    struct Case {
        const char* what;
        Change disturb;  // a tick before the drop
        Change drop;
        const char* line;
    };
    auto zeroFill = [](DropWatchSnapshot& e, DropWatchTickInputs&) { e.routes.at(2, 1)[kRouteZeroFills] += 1; };
    // A new tick size counts as a clock change in the asio row but not for a timer going from 480
    // to 960 frames. kRackLate and kRackUnprocessed both print as plugin_dropout. The load case
    // turns the third field of node 2, 5 from false to true.
    const Case cases[] = {
        {"asio tick size", [](auto& e, auto& i) { i.clockSource = "asio"; i.clockTickFrames = 256; (void)e; },
         [](auto& e, auto&) { e.mixStalls += 1; }, "audio drop held back: mix_stall x1 (settling: clock change)"},
        {"timer tick size", [](auto&, auto& i) { i.clockTickFrames = 960; },
         [](auto& e, auto&) { e.mixStalls += 1; }, "audio drop held back: mix_stall x1 (report only)"},
        {"a new capture stream", [](auto& e, auto&) { e.channelGeneration[2] += 1; }, zeroFill,
         "audio drop held back: zero_fill ch2->strip1 x1 (settling: stream open)"},
        {"a voice that is not live", [](auto&, auto&) {}, [](auto& e, auto&) { e.voiceUnderruns[2] += 1; },
         "audio drop held back: voice_underrun ch2 x1 (settling: voice not live)"},
        {"a voice switched", [](auto& e, auto&) { e.voiceIdentity[2] += 1; },
         [](auto& e, auto&) { e.voiceSkips[2] += 1; },
         "audio drop held back: voice_skip ch2 x1 (settling: voice switch)"},
        {"a plugin block size", [](auto& e, auto&) { e.pluginBlockFrames[2] = 512; },
         [](auto& e, auto&) { e.pluginDropouts[2][kRackLate] += 2; },
         "audio drop held back: plugin_dropout ch2 x2 (settling: plugin block size)"},
        {"a plugin that loaded", [](auto&, auto& i) { i.pluginNodes = {{2, 5, true}}; },
         [](auto& e, auto&) { e.pluginDropouts[2][kRackUnprocessed] += 1; },
         "audio drop held back: plugin_dropout ch2 x1 (settling: plugin load)"},
    };
    for (const Case& c : cases) {
        StreamWatch fresh;
        stampEngineStart(fresh, kStartUtc, kStartSteady, true, kStartUtc);
        FakeHost freshHost;
        freshHost.engine.state.streamMarker = kDropNoStreamInfo;
        // Bit 2 stands for channel 2. Its voice starts out live, so "voice not live" can only come
        // from the case that clears the mask.
        freshHost.engine.state.liveVoiceMask = 1u << 2;
        freshHost.routes.at(2, 1) = 1;
        DropWatchTickInputs tickIn = in;
        tickIn.steadyMs = kStartSteady + 20'000;
        tickIn.channelDb[2] = -20.0f;
        tickIn.stripDb[1] = -20.0f;
        tickIn.pluginNodes = {{2, 5, false}};
        // tickCountMs and unbiasedMs stand still here. The gap between them does not grow, so no
        // case is mistaken for a wake.
        auto step = [&] {
            tickIn.steadyMs += 10;
            freshHost.engine.state.mixPasses += 1;
            runDropWatchTick(fresh, freshHost, tickIn);
        };
        step();
        step();
        // This disturbance is picked by the case's text, and its own disturb does nothing.
        // Rewording that text in the table alone would leave the voice live and change the
        // expected line.
        if (std::string(c.what) == "a voice that is not live") freshHost.engine.state.liveVoiceMask = 0;
        c.disturb(freshHost.engine.state, tickIn);
        step();
        c.drop(freshHost.engine.state, tickIn);
        for (int i = 0; i < 30 && freshHost.lines.empty(); ++i) step();
        ASSERT_EQ(freshHost.lines.size(), 1u) << c.what;
        EXPECT_EQ(freshHost.lines[0], c.line) << c.what;
    }
}

TEST_F(DropWatchTest, ObservationsOfOneSiteMergeWithinASecond) {
    soundOn(1);  // a capture stream: records wait 14 passes, so the pending list shows
    pastSettling();
    for (const auto& [apart, records] : {std::pair{999, 1u}, std::pair{1000, 2u}}) {
        host.engine.state.routes.at(2, 1)[kRouteWithheldTicks] += 1;
        tick();
        // The next tick adds the missing 10 ms: 989 + 10 = 999 ms apart merges into one record,
        // 990 + 10 = 1000 ms apart makes a second. The 14-pass wait counts mix passes and not
        // time, so the first record is still pending after the jump.
        in.steadyMs += apart - 10;
        host.engine.state.routes.at(2, 1)[kRouteWithheldTicks] += 1;
        tick();
        EXPECT_EQ(watch.drop.tracker.pending.size(), records) << apart << " ms apart";
        // 20 passes outlast the 14-pass wait, so the next round starts with an empty list.
        tick(20);
        EXPECT_TRUE(watch.drop.tracker.pending.empty());
    }
}

// Sets up sound whose zero fills become events without the capture-stream wait, so that a test can
// make numbered events cheaply and compare what each client received.
class DropReplayTest : public DropWatchTest {
protected:
    void SetUp() override {
        soundOn(1);
        host.engine.state.channelClass[2] = 0;  // no stream to wait for
        pastSettling();
    }
    // The next n events, one a second.
    void makeEvents(int n) {
        for (int i = 0; i < n; ++i) {
            host.engine.state.routes.at(2, 1)[kRouteZeroFills] += 1;
            tick();
            // The tick before this saw the drop. The one after it runs 1,010 ms later on the
            // steady clock, past the throttle that the previous event started, so each round
            // yields one event.
            in.steadyMs += 1000;
            tick();
        }
    }
    std::vector<uint64_t> seqsTo(uint64_t socket) {
        std::vector<uint64_t> seqs;
        for (const std::string& text : eventsTo(socket)) {
            // Skips the six characters of the key with its quotes and colon; stoull then stops at
            // the first non-digit. Each text has to contain the key.
            const size_t at = text.find("\"seq\":") + 6;
            seqs.push_back(std::stoull(text.substr(at)));
        }
        return seqs;
    }
};

// since_seq counts only when the client names this engine's start, and it is exclusive. Socket 9
// is one millisecond off, so its 2 is ignored and it gets events 1 to 3; socket 10 sends the same
// 2 with the right start and gets event 3 alone.
TEST_F(DropReplayTest, AClientThatReconnectsIsSentWhatItMissedOfThisEngine) {
    ask(7, kStartUtc, 0);
    makeEvents(3);
    EXPECT_EQ(seqsTo(7), (std::vector<uint64_t>{1, 2, 3}));

    struct Case {
        uint64_t socket;
        uint64_t startUtc;
        uint64_t since;
        std::vector<uint64_t> seqs;
        const char* line;
    };
    const Case cases[] = {
        {8, kStartUtc, 1, {2, 3}, "drop watch: a client asked (this engine, since_seq=1), replayed 2 records"},
        {9, kStartUtc - 1, 2, {1, 2, 3}, "drop watch: a client asked (another engine start, since_seq=2), replayed 3 records"},
        {10, kStartUtc, 2, {3}, "drop watch: a client asked (this engine, since_seq=2), replayed 1 record"},
        {11, kStartUtc, 3, {}, "drop watch: a client asked (this engine, since_seq=3), replayed 0 records"},
    };
    for (const Case& c : cases) {
        host.lines.clear();
        ask(c.socket, c.startUtc, c.since);
        tick();
        EXPECT_EQ(seqsTo(c.socket), c.seqs) << c.line;
        ASSERT_EQ(host.lines.size(), 1u);
        EXPECT_EQ(host.lines[0], c.line);
    }
}

// With 40 events and room for 32 the first 8 are gone, so a client that names another start is
// replayed 9 to 40.
TEST_F(DropReplayTest, OnlyTheLast32EventsAreKept) {
    ask(7, kStartUtc, 0);
    makeEvents(40);
    ask(8, 0, 0);
    tick();
    std::vector<uint64_t> expected;
    for (uint64_t seq = 9; seq <= 40; ++seq) expected.push_back(seq);
    EXPECT_EQ(seqsTo(8), expected);
}

// Client 7 is already a watcher, so event 2 could reach it twice: as a new event and in the replay
// of what follows event 1. It must arrive once.
TEST_F(DropReplayTest, AWatcherAskingInTheTickOfANewEventGetsItOnceInItsReplay) {
    ask(7, kStartUtc, 0);
    makeEvents(1);
    host.engine.state.routes.at(2, 1)[kRouteZeroFills] += 1;
    tick();
    in.steadyMs += 1000;
    ask(7, kStartUtc, 1);  // queued in the tick that makes event 2
    tick();
    EXPECT_EQ(seqsTo(7), (std::vector<uint64_t>{1, 2}));
}

TEST_F(DropReplayTest, AClientThatLeftIsNoLongerWritten) {
    ask(7, kStartUtc, 0);
    ask(8, kStartUtc, 0);
    makeEvents(1);
    queueDropWatchDeparture(watch, 8);
    // The departure queued above takes effect before event 2 is sent, so only client 7 gets it.
    makeEvents(1);
    EXPECT_EQ(seqsTo(7), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(seqsTo(8), (std::vector<uint64_t>{1}));

    // A request and the departure of its client in one tick: no replay, no line.
    host.lines.clear();
    ask(9, 0, 0);
    // ask has put socket 9 in the client list, so it still counts as connected and only this
    // departure can cancel its replay.
    queueDropWatchDeparture(watch, 9);
    tick();
    EXPECT_TRUE(host.lines.empty());
    EXPECT_TRUE(eventsTo(9).empty());

    // A client no longer connected is dropped from the watchers without a departure.
    host.clients = {8};
    makeEvents(1);
    // Still two: the third event was made after client 7 had gone from the client list.
    EXPECT_EQ(seqsTo(7).size(), 2u);
}

// Answering a request needs no copy of the routes either. One clock glitch causes one, even with
// all levels silent.
TEST_F(DropWatchTest, TheMixerIsCopiedOnlyOnTicksWithADrop) {
    ask(7, kStartUtc, 0);
    tick(20);
    EXPECT_EQ(host.routeCopies, 0);
    host.engine.state.clockGlitches += 1;
    tick();
    EXPECT_EQ(host.routeCopies, 1);
}

}  // namespace

}  // namespace drop_watch_test
