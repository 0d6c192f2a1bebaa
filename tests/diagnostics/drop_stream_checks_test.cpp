/*
 * Checks the rules that decide whether a drop could have reached a listener. stampChannelActivity
 * turns levels into last-heard times per slot; channelStreamState and dropStreamState then weigh
 * those times against the route matrix and the snapshot's output and bus state, and return a code.
 * In the cases here 0 means somebody receives the sound, 2 that no heard path exists, and 3 that a
 * heard path ends where nobody takes it. Ages are measured back from the snapshot's time, so the
 * tests place their stamps relative to kNow.
 */
#include "engine/diagnostics/drop_stream_checks.h"

#include <gtest/gtest.h>

namespace drop_stream_checks_test {

namespace {

constexpr int64_t kNow = 50'000;

// A tick at kNow in which the listener has measured every bus with a capturing
// session and the engine reported its hardware outputs as running.
DropWatchSnapshot measuredTick() {
    DropWatchSnapshot s;
    s.nowMs = kNow;
    s.listenerPolledMs = kNow - 300;
    s.busCapturing.fill(1);
    s.outputState.fill(1);
    return s;
}

void heardAt(DropTracker& t, uint32_t slot, int64_t ms) { t.lastActiveMs[slot] = ms; }
// Strips share lastActiveMs with the channels and start after the last channel, so strip 11 sits
// at kEngineChannels + 11.
uint32_t stripSlot(uint32_t strip) { return kEngineChannels + strip; }

// The bound is strict: -60.0 dB leaves the slot at kDropNeverMs, while -59.9 dB stamps it with
// nowMs, for a channel and a strip alike.
TEST(DropStreamChecks, OnlyALevelAboveMinus60StampsItsSlot) {
    DropTracker t;
    DropWatchSnapshot s = measuredTick();
    s.channelDb[0] = -60.0f;
    s.channelDb[1] = -59.9f;
    s.stripDb[11] = -59.9f;
    stampChannelActivity(t, s);
    EXPECT_EQ(t.lastActiveMs[0], kDropNeverMs);
    EXPECT_EQ(t.lastActiveMs[1], kNow);
    EXPECT_EQ(t.lastActiveMs[stripSlot(11)], kNow);
}

// Strip 6 was heard at kNow and its bus has a recorder, so the channel's age alone decides: 1000
// ms still counts, 1001 ms gives code 2.
TEST(DropStreamChecks, AChannelHeardWithinTheLastSecondIsLive) {
    RouteMatrix routes{};
    routes.at(0, 6) = 1;
    for (const auto& [heardAgo, code] : {std::pair{999, 0u}, std::pair{1000, 0u}, std::pair{1001, 2u}}) {
        DropTracker t;
        heardAt(t, 0, kNow - heardAgo);
        heardAt(t, stripSlot(6), kNow);
        EXPECT_EQ(channelStreamState(t, measuredTick(), 0, &routes).code, code) << heardAgo << " ms ago";
    }
}

// The paths one channel takes, each strip heard at kNow.
struct PathCase {
    const char* what;
    std::vector<uint32_t> strips;
    // Goes into streamMarker. With kDropNoStreamInfo an output counts as running even at state 0,
    // and unreported is set.
    double marker;
    // 1 is running, 0 waiting, -1 not reported; -1 is taken as running, with unreported set.
    int32_t hardwareState;
    // 1 is recorded, 0 not, -1 not measured. A 0 needs a listener that has polled: with
    // listenerPolledMs at kDropNeverMs the bus is assumed recorded and unmeasured is set.
    int32_t busCapturing;
    int64_t listenerPolledMs;
    uint32_t code;
    // Marks a live verdict that rests on an assumption. A path measured as live clears it, as in
    // the row with strips 2 and 8.
    bool unreported;
    bool unmeasured;
};

TEST(DropStreamChecks, AChannelIsLiveWhenAnyHeardPathReachesSomeoneAndStalledWhenNoneDoes) {
    const PathCase cases[] = {
        {"running hardware output", {2}, 0.0, 1, 1, kNow, 0, false, false},
        {"hardware output waiting, no write for 2 s", {2}, 0.0, 0, 1, kNow, 3, false, false},
        {"the stalled output beside a recorded bus", {2, 8}, 0.0, 0, 1, kNow, 0, false, false},
        {"no stream information", {2, 3}, kDropNoStreamInfo, 0, 1, kNow, 0, true, false},
        {"state not reported", {2}, 0.0, -1, 1, kNow, 0, true, false},
        {"bus nobody records", {8}, 0.0, 1, 0, kNow, 3, false, false},
        {"bus not measured", {8}, 0.0, 1, -1, kNow, 0, false, true},
        {"listener never polled", {8, 9}, 0.0, 1, 0, kDropNeverMs, 0, false, true},
        {"a measured bus outweighs an unmeasured assumption", {2, 8}, kDropNoStreamInfo, 0, 1, kNow, 0, false, false},
        {"routed to nothing heard", {}, 0.0, 1, 1, kNow, 2, false, false},
    };
    for (const PathCase& c : cases) {
        DropTracker t;
        heardAt(t, 3, kNow);
        RouteMatrix routes{};
        DropWatchSnapshot s = measuredTick();
        s.streamMarker = c.marker;
        s.outputState.fill(c.hardwareState);
        // The last write 2 s ago, and the last recorder 5 s ago below, are too old to keep a
        // waiting output or an unrecorded bus live.
        s.outputLastWriteMs.fill(kNow - 2000);
        s.busCapturing.fill(c.busCapturing);
        s.listenerPolledMs = c.listenerPolledMs;
        s.busLastCapturingMs.fill(kNow - 5000);
        for (uint32_t strip : c.strips) {
            routes.at(3, strip) = 1;
            heardAt(t, stripSlot(strip), kNow);
        }
        const DropPathState state = channelStreamState(t, s, 3, &routes);
        EXPECT_EQ(state.code, c.code) << c.what;
        EXPECT_EQ(state.unreported, c.unreported) << c.what;
        EXPECT_EQ(state.unmeasured, c.unmeasured) << c.what;
    }
}

// A site with a channel and a strip is judged on that one route, a strip-only site on the strip
// itself without needing a route, a channel-only site on the channel's routes, and a site with
// neither on whether anything live is routed. -1 marks the part a site lacks.
TEST(DropStreamChecks, EachKindLooksAtItsOwnPath) {
    DropTracker t;
    heardAt(t, 2, kNow);
    heardAt(t, stripSlot(1), kNow);
    heardAt(t, stripSlot(9), kNow);
    RouteMatrix routes{};
    routes.at(2, 1) = 1;
    DropWatchSnapshot s = measuredTick();
    s.busCapturing[3] = 0;                   // bus 3 (strip 9) recorded by nobody
    // One millisecond too old, so strip 9 is heard but stalled and gives code 3.
    s.busLastCapturingMs[3] = kNow - 1001;

    struct Case {
        DropSite site;
        const RouteMatrix* routes;
        uint32_t code;
    };
    const Case cases[] = {
        {{kDropSafetySnap, 2, 1, 1}, &routes, 0},
        {{kDropSafetySnap, 2, 1, 1}, nullptr, 2},  // no route matrix: nothing is known to be routed
        {{kDropZeroFill, 2, 0, 1}, &routes, 2},    // a route that is not enabled
        {{kDropOutputDrop, -1, 1, 1}, &routes, 0},
        {{kDropOutputDrop, -1, 4, 1}, &routes, 2},
        {{kDropBusWriteFail, -1, 9, 1}, &routes, 3},
        {{kDropBusWriteFail, -1, 10, 1}, &routes, 2},
        {{kDropMixStall, -1, -1, 1}, &routes, 0},
        {{kDropClockGlitch, -1, -1, 1}, nullptr, 2},
        {{kDropInputLost, 2, -1, 1}, &routes, 0},
        {{kDropVoiceUnderrun, 5, -1, 1}, &routes, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dropStreamState(t, s, c.site, c.routes).code, c.code)
            << kDropKinds[c.site.kind].wireName << " ch" << c.site.channel << " strip" << c.site.strip;

    s.busLastCapturingMs[3] = kNow - 1000;  // a listener within the last second still counts
    EXPECT_EQ(dropStreamState(t, s, DropSite{kDropBusWriteFail, -1, 9, 1}, &routes).code, 0u);
}

}  // namespace

}  // namespace drop_stream_checks_test
