// The drain thread's per-packet bookkeeping: clock statistics, the
// low-latency loss rule, and how packets land in the capture ring.
#include <gtest/gtest.h>

#include <vector>

#include "engine/devices/capture_clock_stats.h"
#include "engine/devices/capture_packet_sink.h"
#include "engine/devices/low_latency_loss_window.h"

namespace capture_drain_bookkeeping_test {

namespace {

// A qpc of 0 means "derive it": ten ticks per frame, so position 480 gets 4800. The advance of the
// clock is then ten times that of the position.
DrainPacket at(uint64_t position, uint32_t frames, uint32_t flags = 0, uint64_t qpc = 0) {
    DrainPacket p;
    p.devicePosition = position;
    p.frames = frames;
    p.flags = flags;
    p.qpcPosition = qpc ? qpc : position * 10;
    return p;
}

// Each packet should start where the last one ended. After 480 + 480 the next is due at 960, so
// 1000 is a gap; after 1000 + 480 it is due at 1480, so 1400 is an overlap. The advance sums the
// steps between positions, 480 + 520 + 400 = 1400, whatever the gaps.
TEST(CaptureClockStats, GapsOverlapsAndTimestampErrors) {
    CaptureClockStats s;
    s.notePacket(at(0, 480));
    s.notePacket(at(480, 480));      // in step
    s.notePacket(at(1000, 480));     // 40 frames ahead: a gap
    s.notePacket(at(1400, 480));     // behind 1480: an overlap
    EXPECT_EQ(s.gaps, 1u);
    EXPECT_EQ(s.overlaps, 1u);
    EXPECT_EQ(s.positionAdvance, 1400u);
    EXPECT_EQ(s.qpcAdvance, 14000u);
    s.notePacket(at(99999, 480, kPacketTimestampError));  // not compared
    // A packet with a timestamp error also removes the base for comparison, so the jump from 99999
    // to 5000 is neither an overlap nor an advance.
    s.notePacket(at(5000, 480));                           // nothing to compare against
    // In step with the packet before, so it adds 480 to the advance (1880) and no gap; the flag is
    // counted on its own.
    s.notePacket(at(5480, 480, kPacketDiscontinuity));
    EXPECT_EQ(s.gaps, 1u);
    EXPECT_EQ(s.overlaps, 1u);
    EXPECT_EQ(s.packets, 7u);
    EXPECT_EQ(s.discontinuityPackets, 1u);
    EXPECT_EQ(s.positionAdvance, 1880u);
    // The published copies are atomics, and they have to keep up with the plain counters.
    EXPECT_EQ(s.published.packets.load(), 7u);
    EXPECT_EQ(s.published.gaps.load(), 1u);
    EXPECT_EQ(s.published.positionAdvance.load(), 1880u);
}

TEST(CaptureClockStats, AStalledCounterAddsNoAdvance) {
    CaptureClockStats s;
    s.notePacket(at(0, 480, 0, 100));
    // The position moved by 480 but the clock did not, so neither is added; otherwise a rate
    // worked out from the two sums would be off.
    s.notePacket(at(480, 480, 0, 100));
    EXPECT_EQ(s.positionAdvance, 0u);
    EXPECT_EQ(s.qpcAdvance, 0u);
}

// Feeds one window of 500 packets with the given number of discontinuous ones.
bool feedWindow(LowLatencyLossWindow& w, uint32_t discontinuous) {
    bool fired = false;
    // notePacket stands on the left of the || so that it still runs once the verdict has fired;
    // the other way round, the rest of the window would go uncounted.
    for (uint32_t i = 0; i < 500; ++i) fired = w.notePacket(i < discontinuous) || fired;
    return fired;
}

TEST(LowLatencyLossWindow, ThreeBadWindowsInARowBringTheVerdict) {
    LowLatencyLossWindow w;
    EXPECT_FALSE(feedWindow(w, 125));  // exactly a quarter: bad
    EXPECT_EQ(w.badWindows, 1u);
    EXPECT_FALSE(feedWindow(w, 200));
    // 124 of 500 is just under a quarter, and one good window wipes both the streak and its
    // totals.
    EXPECT_FALSE(feedWindow(w, 124));  // good: the streak restarts
    EXPECT_EQ(w.badWindows, 0u);
    EXPECT_EQ(w.badWindowPackets, 0u);
    EXPECT_FALSE(feedWindow(w, 125));
    EXPECT_FALSE(feedWindow(w, 300));
    EXPECT_TRUE(feedWindow(w, 125));
    EXPECT_TRUE(w.lossyVerdict);
    // The totals cover only the three windows of the streak: 3 * 500 packets and 125 + 300 + 125 =
    // 550 discontinuities. They stay frozen after the verdict.
    EXPECT_EQ(w.badWindowPackets, 1500u);
    EXPECT_EQ(w.badWindowDiscontinuities, 550u);
    EXPECT_FALSE(feedWindow(w, 500));  // fires once
    EXPECT_EQ(w.badWindowPackets, 1500u);
}

// The sink holds bare pointers to the ring, scratch and counters, so all of them must outlive it.
// The ring holds 8192 samples, which is 4096 stereo frames, and the scratch holds one packet of
// 480.
struct SinkFixture : ::testing::Test {
    SampleRing ring;
    std::vector<float> scratch = std::vector<float>(960);
    DrainCounters counters;
    CapturePacketSink sink;
    SinkFixture() {
        ring.reset(4096 * 2, true, 960);
        sink.ring = &ring;
        sink.scratch = &scratch;
        sink.counters = &counters;
    }
};

TEST_F(SinkFixture, CountsClippingAndAppendsSilenceAsZeros) {
    std::vector<float> loud(960, 0.5f);
    loud[0] = 1.0f;
    // The threshold is 32767 / 32768, compared by magnitude and inclusive, so this negative sample
    // counts as clipped.
    loud[1] = -0.999969482421875f;  // exactly the threshold
    loud[2] = 0.99996f;             // just below
    DrainPacket p = at(0, 480);
    p.data = loud.data();
    sink.take(p);
    scratch.assign(960, 7.0f);  // stale scratch must not leak into a silent packet
    DrainPacket silent = at(480, 480, kPacketSilent);
    // The silent packet still points at loud data. The flag has to win: zeros reach the ring and
    // the clipping count stays at 2.
    silent.data = loud.data();
    sink.take(silent);
    EXPECT_EQ(counters.appendedSamples.load(), 1920u);
    EXPECT_EQ(counters.clippedSamples.load(), 2u);
    std::vector<float> out(1920);
    ASSERT_EQ(ring.read(out.data(), out.size()), 1920u);
    EXPECT_EQ(out[3], 0.5f);
    for (size_t i = 960; i < 1920; ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST_F(SinkFixture, OversizedAndEmptyPacketsAreNotRead) {
    std::vector<float> big(2000, 0.1f);
    // 1000 stereo frames need 2000 samples and the scratch holds 960. The packet is dropped whole,
    // not cut to fit, and all its frames are counted.
    DrainPacket p = at(0, 1000);
    p.data = big.data();
    sink.take(p);
    EXPECT_EQ(counters.oversizedFrames.load(), 1000u);
    sink.take(at(0, 0));
    EXPECT_EQ(counters.appendedSamples.load(), 0u);
    EXPECT_EQ(ring.available(), 0u);
}

TEST_F(SinkFixture, LoopbackCountsNeitherAppendsNorClipping) {
    sink.loopback = true;
    std::vector<float> loud(960, 1.0f);
    DrainPacket p = at(0, 480);
    p.data = loud.data();
    sink.take(p);
    // The samples still reach the ring; only the counters are left alone.
    EXPECT_EQ(ring.available(), 960u);
    EXPECT_EQ(counters.appendedSamples.load(), 0u);
    EXPECT_EQ(counters.clippedSamples.load(), 0u);
}

TEST_F(SinkFixture, AFullRingOverwritesAndCountsTheDroppedFrames) {
    std::vector<float> packet(960, 0.25f);
    for (int i = 0; i < 12; ++i) {
        DrainPacket p = at(i * 480u, 480);
        p.data = packet.data();
        sink.take(p);
    }
    // 12 x 960 samples into 8192: 3328 overwritten, 1664 frames dropped.
    EXPECT_EQ(ring.overwrittenSamples(), 3328u);
    EXPECT_EQ(counters.droppedFrames.load(), 1664u);
    // Appended samples count everything written, 12 * 960, including what was overwritten later.
    EXPECT_EQ(counters.appendedSamples.load(), 11520u);
}

}  // namespace

}  // namespace capture_drain_bookkeeping_test
