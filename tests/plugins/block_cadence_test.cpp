#include "engine/plugins/block_cadence.h"

#include <gtest/gtest.h>

#include <vector>

namespace block_cadence_test {

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kRound = 480;  // frames per round: 10 ms at 48 kHz
constexpr int64_t kPeriod = 10 * kMs;
constexpr int64_t kMargin = 1 * kMs;  // a quarter period, at most 1 ms

struct Served {
    int64_t at;
    bool byTimer;
};

// A child's audio loop on a hand-driven clock: a timed wake looks at what
// has arrived by its due time; an event wait ends at the next arrival (the
// engine's set) or after 250 ms. Returns, per round, when it was served.
std::vector<Served> serve(const std::vector<int64_t>& arrivals, int64_t roundFrames = kRound) {
    BlockCadence cadence(48000);
    std::vector<Served> served;
    int64_t now = 0;
    size_t seen = 0;
    auto arrivedBy = [&](int64_t t) {
        size_t n = seen;
        while (n < arrivals.size() && arrivals[n] <= t) ++n;
        return n;
    };
    while (seen < arrivals.size()) {
        if (const auto due = cadence.timedWakeAt()) {
            now = std::max(now, *due);
            const size_t upTo = arrivedBy(now);
            cadence.afterTimedWake(int64_t(upTo - seen) * roundFrames);
            for (; seen < upTo; ++seen) served.push_back({now, true});
            continue;
        }
        const int64_t next = std::max(now, arrivals[seen]);
        if (next - now > 250 * kMs) {
            now += 250 * kMs;
            cadence.afterEventWake(now, 0);
            continue;
        }
        now = next;
        const size_t upTo = arrivedBy(now);
        cadence.afterEventWake(now, int64_t(upTo - seen) * roundFrames);
        for (; seen < upTo; ++seen) served.push_back({now, false});
    }
    return served;
}

std::vector<int64_t> paced(int rounds, int64_t period = kPeriod, int64_t start = 5 * kMs) {
    std::vector<int64_t> at;
    for (int i = 0; i < rounds; ++i) at.push_back(start + period * i);
    return at;
}

int eventRounds(const std::vector<Served>& served, size_t from = 0, size_t to = SIZE_MAX) {
    int n = 0;
    for (size_t i = from; i < served.size() && i < to; ++i) n += served[i].byTimer ? 0 : 1;
    return n;
}

// Every round is served at or after its arrival, within the margin (plus
// `extra`), and before the engine's next pass wants its output.
void expectServedInTime(const std::vector<int64_t>& arrivals, const std::vector<Served>& served, int64_t extra = 0) {
    ASSERT_EQ(served.size(), arrivals.size());
    for (size_t i = 0; i < arrivals.size(); ++i) {
        EXPECT_GE(served[i].at, arrivals[i]) << "round " << i;
        EXPECT_LE(served[i].at - arrivals[i], kMargin + extra) << "round " << i;
        if (i + 1 < arrivals.size()) {
            EXPECT_LT(served[i].at, arrivals[i + 1]) << "round " << i;
        }
    }
}

}  // namespace

TEST(BlockCadence, RegularRoundsAreServedByTheTimerAndReLockFromTheEventNowAndThen) {
    const auto arrivals = paced(1000);
    const auto served = serve(arrivals);
    expectServedInTime(arrivals, served);
    // Four regular intervals are learnt from the event, then the timer takes over.
    EXPECT_EQ(eventRounds(served, 0, 5), 5);
    EXPECT_TRUE(served[5].byTimer);
    // The early bias brings a timed wake ahead of a round about every 50
    // rounds; the event catches that round and the timer takes over again.
    const int relocks = eventRounds(served, 5);
    EXPECT_GE(relocks, 15);
    EXPECT_LE(relocks, 22);
    for (size_t i = 5; i + 1 < served.size(); ++i)
        if (!served[i].byTimer) {
            EXPECT_TRUE(served[i + 1].byTimer) << "round " << i;
        }
}

TEST(BlockCadence, DriftingDeviceClocksReLockPeriodicallyAndNeverServeLate) {
    // A device clock 1000 ppm fast or slow against this one, either way.
    for (const int64_t period : {kPeriod - kPeriod / 1000, kPeriod + kPeriod / 1000}) {
        SCOPED_TRACE(period);
        const auto arrivals = paced(2000, period);
        const auto served = serve(arrivals);
        expectServedInTime(arrivals, served);
        const int relocks = eventRounds(served, 5);
        EXPECT_GE(relocks, 2000 / 120);
        EXPECT_LE(relocks, 2000 / 30);
    }
}

TEST(BlockCadence, LateRoundsAreCaughtByTheEventAndTheCadenceLocksAgain) {
    struct Case {
        const char* what;
        int64_t lateBy;
        bool phaseMoves;       // every round from the late one on comes that much later
        int eventRoundsAfter;  // rounds from the late one on that the event serves
    };
    const Case cases[] = {
        // Soon after the timer's wake: taken up from that wake.
        {"a pass 1 ms late", kMargin, false, 1},
        // Later: the engine's phase is kept and the next round timed as before.
        {"a pass 3 ms late", 3 * kMs, false, 1},
        {"a pass 9 ms late", 9 * kMs, false, 1},
        // The next round misses too: the new phase is learnt from the event.
        {"the phase moving 3 ms later", 3 * kMs, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto arrivals = paced(100);
        for (size_t i = 40; i < (c.phaseMoves ? arrivals.size() : 41); ++i) arrivals[i] += c.lateBy;
        const auto served = serve(arrivals);
        ASSERT_EQ(served.size(), arrivals.size());
        EXPECT_EQ(eventRounds(served, 5, 40), 0);
        EXPECT_FALSE(served[40].byTimer);
        EXPECT_EQ(served[40].at, arrivals[40]);
        EXPECT_EQ(eventRounds(served, 40, 50), c.eventRoundsAfter);
        EXPECT_TRUE(served[40 + c.eventRoundsAfter].byTimer);
        // After a round taken up late, a round may be served later than the
        // margin, never after the pass that follows it.
        expectServedInTime(arrivals, served, c.lateBy);
    }
}

TEST(BlockCadence, WithoutBlocksTheWaitIsOnTheEvent) {
    BlockCadence cadence(48000);
    EXPECT_FALSE(cadence.timedWakeAt());
    for (int i = 0; i < 5; ++i) cadence.afterEventWake(5 * kMs + i * kPeriod, kRound);
    ASSERT_TRUE(cadence.timedWakeAt());
    EXPECT_EQ(*cadence.timedWakeAt(), 5 * kMs + 5 * kPeriod - kPeriod / 512 + kMargin);
    // The blocks stop: the timed wake finds nothing and the event is waited on,
    // time-out after time-out, until blocks come again and are learnt afresh.
    cadence.afterTimedWake(0);
    EXPECT_FALSE(cadence.timedWakeAt());
    for (int i = 0; i < 3; ++i) {
        cadence.afterEventWake(100 * kMs + i * 250 * kMs, 0);
        EXPECT_FALSE(cadence.timedWakeAt());
    }
    cadence.afterEventWake(2000 * kMs, kRound);
    EXPECT_FALSE(cadence.timedWakeAt());
}

TEST(BlockCadence, RoundsThatCannotBeTimedStayOnTheEvent) {
    struct Case {
        const char* what;
        std::vector<int64_t> arrivals;
        int64_t roundFrames;
    };
    std::vector<int64_t> jittery = paced(200);
    for (size_t i = 0; i < jittery.size(); i += 2) jittery[i] += 3 * kMs;
    const Case cases[] = {
        {"rounds of 4096 frames, 85 ms apart", paced(50, 4096 * 1'000'000'000LL / 48000), 4096},
        {"rounds 3 ms off their period every other time", jittery, kRound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto served = serve(c.arrivals, c.roundFrames);
        EXPECT_EQ(eventRounds(served), int(c.arrivals.size()));
    }
}

TEST(BlockCadence, ABlockSizeChangeOrAnUncountedWakeIsLearntAgainFromTheEvent) {
    BlockCadence cadence(48000);
    for (int i = 0; i < 5; ++i) cadence.afterEventWake(i * kPeriod, kRound);
    ASSERT_TRUE(cadence.locked());
    cadence.afterTimedWake(kRound / 2);  // the engine's block halved
    EXPECT_FALSE(cadence.timedWakeAt());
    for (int i = 0; i < 5; ++i) cadence.afterEventWake(100 * kMs + i * kPeriod / 2, kRound / 2);
    ASSERT_TRUE(cadence.locked());
    EXPECT_EQ(*cadence.timedWakeAt(), 100 * kMs + 4 * kPeriod / 2 + kPeriod / 2 - kPeriod / 2 / 512 + kMargin);
    cadence.afterTimedWake(kRound);  // two rounds at once: the timer woke too late
    EXPECT_FALSE(cadence.timedWakeAt());
    cadence.afterEventWake(200 * kMs, -1);
    EXPECT_FALSE(cadence.timedWakeAt());
}

}  // namespace block_cadence_test
