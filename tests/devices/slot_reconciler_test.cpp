/*
 * Drives a slot reconciler through opens, failures, losses and deselects without touching real
 * audio hardware. A request is stored with applyRequest and takes effect in a later reconcile
 * pass, which asks the fake streams for their state and may call takeDown or open on them. Time is
 * a plain counter that moves when a test moves it, so retry times can be compared exactly. Results
 * are read back from the attempt times, the slot's fields, the failure masks and the heal
 * snapshot. The closing tests check device comparison, the retry delays and the containment of
 * exceptions without the fixture.
 */
#include "engine/devices/slot_reconciler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/devices/device_thread_fault.h"
#include "platform/win/audio_client.h"

namespace slot_reconciler_test {

namespace {

// Streams of a fake machine: opens succeed while the endpoint is present and
// not held elsewhere; the test flips those and watches the reconcile.
struct FakeStreams : SlotStreams {
    SlotReconciler* reconciler = nullptr;
    bool present = true;
    bool heldElsewhere = false;
    bool throwOnOpen = false;
    bool isOffered = false;
    bool isActive = false;
    bool isLost = false;
    int takeDowns = 0;
    std::vector<uint64_t> attemptsAt;
    // Points at the fixture's clock, which the reconciler also reads, so attempt times and retry
    // times share one scale. It must be set before the first open, which dereferences it.
    uint64_t* now = nullptr;

    bool offered(int) override { return isOffered; }
    bool active(int) override { return isActive; }
    bool lost(int) override { return isLost; }
    // Clears the loss along with the stream; otherwise a slot reopened by a heal would still read
    // as lost on the next pass.
    void takeDown(int) override {
        ++takeDowns;
        isActive = isLost = false;
    }
    bool open(int, DeviceSlot& slot) override {
        // Logged before the outcome is decided, so refused and throwing opens count as attempts
        // too.
        attemptsAt.push_back(*now);
        if (throwOnOpen) throw std::runtime_error("opener blew up");
        if (heldElsewhere) {
            // The false result alone cannot tell a held device from an absent one; this call, made
            // during the open, passes on the reason.
            reconciler->noteDeviceInUse(AUDCLNT_E_DEVICE_IN_USE, slot.request.endpointId);
            return false;
        }
        if (!present) return false;
        isActive = true;
        return true;
    }
};

DeviceRequest mic(const std::string& id = "mic-a", uint32_t side = 0) {
    DeviceRequest r;
    r.kind = kRequestEndpoint;
    r.endpointId = id;
    r.rate = 48000.0;
    r.side = side;
    return r;
}

struct Reconcile : ::testing::Test {
    uint64_t now = 0;
    FakeStreams streams;
    // Declared after the clock and the streams because members are built in order and this one is
    // handed a reference to the streams.
    SlotReconciler rec{streams, 7, true, [this] { return now; }};
    Reconcile() {
        streams.reconciler = &rec;
        streams.now = &now;
    }
    // Runs a pass every 100 ms up to the given time.
    void runUntil(uint64_t endMs) {
        // The clock ends one step past the last pass: runUntil(50000) leaves it at 50100, so a
        // following reconcile runs at a fresh time.
        for (; now <= endMs; now += 100) rec.reconcile(0);
    }
};

TEST_F(Reconcile, ExclusiveHolderIsRetriedWithTheBackOffAndAHotPlugRetriesAtOnce) {
    streams.heldElsewhere = true;
    rec.applyRequest(0, mic());
    runUntil(50000);
    // The gaps are 1000, 5000, 10000 and 30000 ms, the delays after one, two, three and four
    // failures. The next attempt would be due at 76000.
    EXPECT_EQ(streams.attemptsAt, (std::vector<uint64_t>{0, 1000, 6000, 16000, 46000}));
    EXPECT_EQ(rec.openExclusiveMask.load(), 1u);
    EXPECT_EQ(rec.openFailedMask.load(), 1u);
    EXPECT_EQ(rec.slot(0).failureCount, 5u);
    EXPECT_EQ(rec.openFailures[0], 5u);

    streams.heldElsewhere = false;
    rec.noteHotplugRetries(1);
    rec.reconcile(0);
    // The pass runs at 50100, long before 76000, so the hot-plug note is what brought the attempt
    // forward.
    EXPECT_EQ(streams.attemptsAt.back(), now);
    EXPECT_EQ(rec.openExclusiveMask.load(), 0u);
    EXPECT_EQ(rec.openFailedMask.load(), 0u);
    EXPECT_TRUE(rec.slot(0).appliedOpen);
    EXPECT_EQ(rec.slot(0).failureCount, 0u);
}

TEST_F(Reconcile, OrdinaryFailuresRetryEverySecond) {
    streams.present = false;
    rec.applyRequest(0, mic());
    // Passes fall on multiples of 100, so the last one here is at 3000 and the clock stops at
    // 3100. The next ordinary retry would be due at 4000.
    runUntil(3050);
    EXPECT_EQ(streams.attemptsAt, (std::vector<uint64_t>{0, 1000, 2000, 3000}));
    EXPECT_EQ(rec.openFailedMask.load(), 1u);
    EXPECT_EQ(rec.openExclusiveMask.load(), 0u);
    // A new request opens at once, without waiting out the back-off.
    streams.present = true;
    rec.applyRequest(0, mic("mic-b"));
    rec.reconcile(0);
    EXPECT_EQ(streams.attemptsAt.back(), now);
    EXPECT_TRUE(streams.isActive);
}

TEST_F(Reconcile, AnEndpointThisEngineHoldsExclusivelyIsAnOrdinaryFailure) {
    // Slot 3 is made to look like the exclusive holder of the same endpoint, so the in-use report
    // for slot 0 must not be blamed on another application.
    rec.slot(3).openExclusive = true;
    rec.slot(3).openName = "mic-a";
    streams.heldElsewhere = true;
    rec.applyRequest(0, mic());
    runUntil(2050);
    // Attempts at 0, 1000 and 2000 show the one-second retry; the exclusive back-off would have
    // waited from 1000 until 6000.
    EXPECT_EQ(streams.attemptsAt.size(), 3u);
    EXPECT_EQ(rec.openExclusiveMask.load(), 0u);
    EXPECT_EQ(rec.openFailedMask.load(), 1u);
}

TEST_F(Reconcile, LostStreamHealsInOnePassWhenTheEndpointIsBack) {
    rec.applyRequest(0, mic());
    rec.reconcile(0);
    ASSERT_TRUE(streams.isActive);
    rec.reconcile(0);  // healthy: nothing happens
    EXPECT_EQ(streams.attemptsAt.size(), 1u);
    streams.isLost = true;
    now = 200;  // inside the back-off window of the first open: a heal does not wait
    rec.reconcile(0);
    EXPECT_EQ(streams.takeDowns, 1);
    EXPECT_TRUE(streams.isActive);
    // A heal that succeeds within the pass leaves just its start event in the snapshot.
    EXPECT_EQ(rec.healSnapshot(0).count, 1u);
    EXPECT_EQ(rec.healSnapshot(0).codes[0], kEventHealStarted);
    EXPECT_EQ(rec.heals.load(), 1u);
    // The test clock stands still during the pass, yet the longest heal must still read as at
    // least one microsecond.
    EXPECT_GE(rec.healMaxMicros.load(), 1u);
}

TEST_F(Reconcile, AHealThatFailsKeepsRetryingAndDeselectingReportsTheGiveUp) {
    rec.applyRequest(0, mic());
    rec.reconcile(0);
    streams.isLost = true;
    streams.present = false;
    rec.reconcile(0);
    EXPECT_EQ(rec.healSnapshot(0).count, 2u);
    EXPECT_EQ(rec.healSnapshot(0).codes[1], kEventHealFailed);
    EXPECT_TRUE(rec.slot(0).reopenFailing);
    // The failed heal at 0 was the first failure, so the retry is due now and makes it two.
    now = 1000;
    rec.reconcile(0);
    EXPECT_EQ(rec.slot(0).failureCount, 2u);
    rec.applyRequest(0, DeviceRequest{});
    rec.reconcile(0);
    EXPECT_EQ(rec.healSnapshot(0).count, 1u);
    EXPECT_EQ(rec.healSnapshot(0).codes[0], kEventGaveUp);
    // The give-up event carries the number of failed opens, here the heal at 0 and the retry at
    // 1000.
    EXPECT_EQ(rec.healSnapshot(0).arg0[0], 2u);
    const uint64_t version = rec.healSnapshot(0).version;
    rec.reconcile(0);  // reported once
    // An unchanged version shows that the idle pass published nothing new, which the count and
    // codes alone could not prove.
    EXPECT_EQ(rec.healSnapshot(0).version, version);
    EXPECT_EQ(rec.openFailedMask.load(), 0u);
}

TEST_F(Reconcile, LossSeenInTheSamePassAsTheDeselectPublishes37And39) {
    rec.applyRequest(0, mic());
    rec.reconcile(0);
    streams.isLost = true;
    rec.applyRequest(0, DeviceRequest{});
    rec.reconcile(0);
    EXPECT_EQ(rec.healSnapshot(0).count, 2u);
    EXPECT_EQ(rec.healSnapshot(0).codes[0], kEventHealStarted);
    EXPECT_EQ(rec.healSnapshot(0).codes[1], kEventGaveUp);
    EXPECT_FALSE(streams.isActive);
}

TEST_F(Reconcile, ASideChangeOnTheOpenDeviceKeepsTheStream) {
    rec.applyRequest(0, mic("mic-a", 0));
    rec.reconcile(0);
    rec.applyRequest(0, mic("mic-a", 1));
    rec.reconcile(0);
    // The new side is taken into the stored request while the stream stays open, since sameDevice
    // ignores the side.
    EXPECT_EQ(streams.takeDowns, 0);
    EXPECT_EQ(streams.attemptsAt.size(), 1u);
    EXPECT_EQ(rec.slot(0).request.side, 1u);
}

TEST_F(Reconcile, AStreamNotYetAdoptedIsLeftAlone) {
    streams.isOffered = true;
    rec.applyRequest(0, mic());
    rec.reconcile(0);
    EXPECT_TRUE(streams.attemptsAt.empty());
}

TEST_F(Reconcile, AThrowingOpenerIsAFailedOpen) {
    streams.throwOnOpen = true;
    rec.applyRequest(0, mic());
    rec.reconcile(0);
    EXPECT_EQ(rec.openError(0), "opener blew up");
    EXPECT_EQ(rec.slot(0).failureCount, 1u);
    EXPECT_EQ(rec.openFailedMask.load(), 1u);
}

TEST_F(Reconcile, FailedBusSourcesNeverSetTheFailedBit) {
    streams.present = false;
    DeviceRequest source;
    source.kind = kRequestBusSource;
    source.sourceIndex = 2;
    source.rate = 48000.0;
    rec.applyRequest(0, source);
    rec.reconcile(0);
    // The open was tried and failed, so the clear mask below is not due to a skipped attempt.
    EXPECT_EQ(streams.attemptsAt.size(), 1u);
    EXPECT_EQ(rec.openFailedMask.load(), 0u);
}

TEST(SameDevice, Table) {
    DeviceRequest a = mic("x"), asio = mic("x"), other = mic("y"), none, src3, src3b, src3rate;
    asio.kind = kRequestAsioEndpoint;
    src3.kind = src3b.kind = src3rate.kind = kRequestBusSource;
    src3.sourceIndex = src3b.sourceIndex = src3rate.sourceIndex = 3;
    src3.rate = src3b.rate = 44100.0;
    src3rate.rate = 48000.0;
    src3b.side = 5;
    DeviceRequest loop = mic("x");
    loop.kind = kRequestLoopback;
    // Endpoint and ASIO requests with the same id match, but a loopback of that id is a different
    // device. Bus sources compare by index and rate, so 44100 against 48000 differs.
    EXPECT_TRUE(sameDevice(a, asio));
    EXPECT_FALSE(sameDevice(a, other));
    EXPECT_FALSE(sameDevice(a, loop));
    EXPECT_TRUE(sameDevice(none, DeviceRequest{}));
    EXPECT_TRUE(sameDevice(src3, src3b));
    EXPECT_FALSE(sameDevice(src3, src3rate));
    EXPECT_FALSE(sameDevice(a, mic("")));
}

TEST(RetryDelay, Table) {
    // Indexed by failure count: zero and one both give a second, and from four on the delay stays
    // at 30 seconds.
    const uint64_t expected[] = {1000, 1000, 5000, 10000, 30000, 30000};
    for (uint32_t n = 0; n < 6; ++n) EXPECT_EQ(retryDelayMs(n), expected[n]) << n;
}

TEST(DeviceThreadFault, ContainmentLinesCountUp) {
    std::atomic<uint64_t> contained{0};
    FILE* sink = std::tmpfile();
    EXPECT_FALSE(runContainedPass(contained, [] { throw std::runtime_error("bad_alloc in a reconcile"); }, sink));
    // An int has no message to print, so this takes the fallback wording checked below.
    EXPECT_FALSE(runContainedPass(contained, [] { throw 7; }, sink));
    EXPECT_TRUE(runContainedPass(contained, [] {}, sink));
    // The lines were written through the same stream, which must be repositioned before it can be
    // read.
    std::rewind(sink);
    char line[256];
    ASSERT_TRUE(std::fgets(line, sizeof line, sink));
    EXPECT_STREQ(line,
                 "[AudioEngine] device thread: bad_alloc in a reconcile escaped a pass - contained (1 this session); "
                 "the thread goes on\n");
    ASSERT_TRUE(std::fgets(line, sizeof line, sink));
    EXPECT_STREQ(line,
                 "[AudioEngine] device thread: an exception that is not a std::exception escaped a pass - contained (2 "
                 "this session); the thread goes on\n");
    std::fclose(sink);
    EXPECT_EQ(contained.load(), 2u);
}

}  // namespace

}  // namespace slot_reconciler_test
