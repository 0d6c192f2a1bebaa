#include "engine/plugins/child_block_wait.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/base/alloc_audit.h"
#include "platform/win/sync.h"

namespace child_block_wait_test {

namespace {

constexpr int64_t kMs = 1'000'000;

// The engine's side on a hand-driven clock: rounds of 480 frames published
// into the header at set times, each followed by an event set, as the mix
// thread does; a timed sleep moves the clock and publishes what falls due.
class PacedEngine : public ChildBlockWaiter::Clock {
public:
    explicit PacedEngine(std::vector<int64_t> arrivals) : arrivals(std::move(arrivals)) {}
    ~PacedEngine() override { CloseHandle(event); }

    int64_t nowNs() override { return now; }
    void sleepUntilNs(int64_t dueNs) override {
        ++timedSleeps;
        now = std::max(now, dueNs);
        publishDue();
    }
    // The next round is published before an event wait starts, so the wait
    // returns at once instead of timing out.
    void publishNextRound() {
        now = std::max(now, arrivals[published]);
        publishDue();
    }
    bool allPublished() const { return published == arrivals.size(); }

    LinkHeader header{};
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int timedSleeps = 0;

private:
    void publishDue() {
        while (published < arrivals.size() && arrivals[published] <= now) {
            const uint64_t seq = ++published;
            linkStore(header.inFrames[seq & 3], 480u);
            linkStore(header.inputSeq, seq);
            SetEvent(event);
        }
    }

    std::vector<int64_t> arrivals;
    size_t published = 0;
    int64_t now = 0;
};

std::vector<int64_t> everyTenMs(int rounds) {
    std::vector<int64_t> at;
    for (int i = 0; i < rounds; ++i) at.push_back(5 * kMs + i * 10 * kMs);
    return at;
}

}  // namespace

TEST(ChildBlockWaiter, RegularBlocksAreWaitedForOnATimerAndEveryWakeIsCountedOnce) {
    PacedEngine engine(everyTenMs(200));
    ChildBlockWaiter waiter(engine.header, engine.event, 48000, &engine);
    AllocAuditTarget audit;
    int waits = 0, timedWithBlocks = 0, timedEmpty = 0;
    while (!engine.allPublished()) {
        const bool timed = waiter.cadence().locked();
        if (!timed) engine.publishNextRound();
        const int sleepsBefore = engine.timedSleeps;
        DWORD woke;
        {
            // A child's audio thread waits here between blocks: no allocation.
            AllocAuditScope scope(&audit);
            woke = waiter.wait();
        }
        ++waits;
        EXPECT_EQ(engine.header.wakeCount, uint64_t(waits));
        EXPECT_EQ(engine.timedSleeps - sleepsBefore, timed ? 1 : 0);
        if (!timed) {
            EXPECT_EQ(woke, WAIT_OBJECT_0);
            continue;
        }
        // The set made during the sleep was taken with the round, so the
        // next event wait waits for a set made after this look.
        EXPECT_EQ(WaitForSingleObject(engine.event, 0), DWORD(WAIT_TIMEOUT));
        if (woke == WAIT_OBJECT_0) ++timedWithBlocks;
        else ++timedEmpty;
    }
    // Five rounds learnt on the event, an early timed wake now and then (each
    // followed by an event wait for its round), every other round on the timer.
    EXPECT_GE(timedWithBlocks, 185);
    EXPECT_GE(timedEmpty, 1);
    EXPECT_EQ(waits, 200 + timedEmpty);
    EXPECT_EQ(audit.events.load(), 0u) << "the wait allocated or freed";
}

TEST(ChildBlockWaiter, ASetDuringATimedSleepIsTakenAndAMissedRoundIsWaitedForOnTheEvent) {
    auto arrivals = everyTenMs(12);
    arrivals[10] += 5 * kMs;  // the round the timer wakes for comes late
    PacedEngine engine(arrivals);
    ChildBlockWaiter waiter(engine.header, engine.event, 48000, &engine);
    for (int i = 0; i < 5; ++i) {
        engine.publishNextRound();
        waiter.wait();
    }
    for (int i = 5; i < 10; ++i) ASSERT_EQ(waiter.wait(), WAIT_OBJECT_0);
    ASSERT_EQ(engine.timedSleeps, 5);
    // An order for the audio thread, set while it sleeps on the timer.
    SetEvent(engine.event);
    EXPECT_EQ(waiter.wait(), WAIT_OBJECT_0);
    EXPECT_EQ(engine.header.inputSeq, 10u);
    EXPECT_EQ(WaitForSingleObject(engine.event, 0), DWORD(WAIT_TIMEOUT));
    engine.publishNextRound();
    EXPECT_EQ(waiter.wait(), WAIT_OBJECT_0);
    EXPECT_EQ(engine.timedSleeps, 6);
    EXPECT_EQ(engine.header.wakeCount, 12u);
}

}  // namespace child_block_wait_test
