// Frames per timer pass, the pass timeline's stamps, and the small helpers of
// the pacing step.
#include <gtest/gtest.h>

#include "engine/core/mix/pass_pacing.h"
#include "engine/core/meters/window_stat.h"

namespace pass_pacing_test {

namespace {

// Drives the pacing step with plain numbers in place of a clock, so each expected value can be
// worked out by hand. State goes through the caller: the frame carry, the timeline and the last
// tick are changed in place by one call and read by the next, so the order of calls within a test
// matters. Times are ticks at 10 MHz, which makes a millisecond 10,000 ticks and a 48 kHz frame
// about 208.3.
constexpr int64_t kFreq = 10'000'000;
constexpr int64_t kMs = kFreq / 1000;

struct FramesCase {
    const char* name;
    double elapsedSeconds;
    bool known;
    double carryIn;
    uint32_t frames;
    uint64_t dropped;
    double carryOut;
    bool fallback;
    bool clamped;
};

// Frames are elapsed seconds times 48000 plus the carry, cut to a whole number: 480.6 gives 480
// and leaves 0.6. Above 1440 the excess is dropped and the carry emptied, so 1680 gives 1440 and
// 240. The floor is one frame, paid for by a negative carry: 0.48 - 1 = -0.52, and a second tiny
// wake would reach -1.04 but is held at -1. Without a usable elapsed time the pass takes 480 and
// leaves the carry alone.
TEST(FramesForTimerPass, Table) {
    const FramesCase cases[] = {
        {"first pass: no previous tick", 0.0, false, 0.3, 480, 0, 0.3, false, false},
        {"exactly 10 ms", 0.010, true, 0.0, 480, 0, 0.0, false, false},
        {"35 ms late wake", 0.035, true, 0.0, 1440, 240, 0.0, false, false},
        {"tiny wake", 0.00001, true, 0.0, 1, 0, -0.52, false, false},
        {"second tiny wake", 0.00001, true, -0.52, 1, 0, -1.0, false, true},
        {"zero elapsed with a known tick", 0.0, true, 0.0, 480, 0, 0.0, true, false},
        {"negative elapsed", -0.002, true, 0.25, 480, 0, 0.25, true, false},
        {"carry completes a frame", 0.010, true, 0.6, 480, 0, 0.6, false, false},
        {"after leaving ASIO 100 ms late", 0.010, true, 3360.0, 1440, 2400, 0.0, false, false},
    };
    for (const FramesCase& c : cases) {
        SCOPED_TRACE(c.name);
        double carry = c.carryIn;
        const PassFrames pf = framesForTimerPass(c.elapsedSeconds, carry, 480, 1440, c.known);
        EXPECT_EQ(pf.frames, c.frames);
        EXPECT_EQ(pf.droppedFrames, c.dropped);
        EXPECT_NEAR(carry, c.carryOut, 1e-6);
        EXPECT_EQ(pf.fallback, c.fallback);
        EXPECT_EQ(pf.carryClamped, c.clamped);
    }
}

TEST(FramesForTimerPass, FramesFollowElapsedTimeOverManyJitteredPasses) {
    double carry = 0.0;
    uint64_t total = 0;
    // Six wakes add up to 59.98 ms, so 600 passes last 5.998 s and owe 287,904 frames. The carry
    // keeps the total within one frame; without it, a 10.1 ms wake of 484.8 frames would lose 0.8
    // each time.
    const double wakes[] = {0.0101, 0.0098, 0.01003, 0.00995, 0.0102, 0.0099};
    double elapsed = 0.0;
    for (int i = 0; i < 600; ++i) {
        const double w = wakes[i % 6];
        elapsed += w;
        total += framesForTimerPass(w, carry, 480, 1440, true).frames;
    }
    EXPECT_NEAR(double(total), elapsed * 48000.0, 1.0) << "jitter changes the pass size, not the rate";
}

// The count is corrected in place and the result tells whether it changed. The floor is 1 on both
// paths; the ceiling is 1440 for a timer pass and 8192 for an ASIO pass.
TEST(ClampPassFrames, Ceilings) {
    struct Case {
        int32_t in;
        bool asio;
        int32_t out;
        bool changed;
    } cases[] = {{480, false, 480, false}, {0, false, 1, true},       {1441, false, 1440, true},
                 {16384, true, 8192, true}, {8192, true, 8192, false}, {-5, true, 1, true}};
    for (const Case& c : cases) {
        int32_t frames = c.in;
        EXPECT_EQ(clampPassFrames(frames, c.asio), c.changed) << c.in;
        EXPECT_EQ(frames, c.out) << c.in;
    }
}

TEST(StampPass, ConsecutivePassesAreExactlyTenMillisecondsApart) {
    PassTimeline t;
    uint64_t stamp = 0;
    const uint64_t start = 5'000'000'000ull;
    ASSERT_TRUE(stampPass(t, false, false, start, kFreq, 480, 0, 48000, stamp));
    EXPECT_EQ(stamp, start - 10 * kMs) << "the first frame of the first pass: one pass before now";
    uint64_t previous = stamp;
    // Wakes wander by up to a frame, the stamps do not.
    const int64_t jitter[] = {3, -150, 180, 0, -20, 90};
    // The largest offset, 180 ticks, stays below one frame, so the timeline holds its anchor
    // throughout.
    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(stampPass(t, false, true, start + uint64_t(i * 10 * kMs + jitter[i - 1]), kFreq, 480, 0, 48000,
                              stamp));
        EXPECT_EQ(stamp - previous, uint64_t(10 * kMs)) << "pass " << i;
        previous = stamp;
    }
}

TEST(StampPass, DroppedFramesAdvanceTheTimeline) {
    PassTimeline t;
    uint64_t stamp = 0, first = 0;
    const uint64_t start = 9'000'000'000ull;
    ASSERT_TRUE(stampPass(t, false, false, start, kFreq, 480, 0, 48000, first));
    // 35 ms later: 1440 mixed and 240 dropped; the next pass starts after both.
    ASSERT_TRUE(stampPass(t, false, true, start + 35 * kMs, kFreq, 1440, 240, 48000, stamp));
    // The first stamp is start - 10 ms and this one start + 35 - 30 = start + 5 ms. The 15 ms
    // between them are 480 mixed and 240 dropped frames, so the drop is skipped before this pass's
    // first frame.
    EXPECT_EQ(stamp - first, uint64_t((480 + 240) * kFreq / 48000));
    uint64_t next = 0;
    ASSERT_TRUE(stampPass(t, false, true, start + 45 * kMs, kFreq, 480, 0, 48000, next));
    EXPECT_EQ(next - stamp, uint64_t(30 * kMs));
}

TEST(StampPass, ReanchorsAndRefusals) {
    PassTimeline t;
    uint64_t stamp = 0;
    const uint64_t start = 7'000'000'000ull;
    ASSERT_TRUE(stampPass(t, false, false, start, kFreq, 480, 0, 48000, stamp));

    // 5 s late: re-anchored at now.
    const uint64_t late = start + 5 * uint64_t(kFreq);
    ASSERT_TRUE(stampPass(t, false, true, late, kFreq, 480, 0, 48000, stamp));
    EXPECT_EQ(stamp, late - 10 * kMs);
    EXPECT_EQ(t.anchorQpc, late);

    // A whole second of passes moves into the anchor.
    uint64_t now = late;
    // 101 passes add 48,480 frames, enough to cross one second and force the fold.
    for (int i = 0; i < 101; ++i) {
        now += 10 * kMs;
        ASSERT_TRUE(stampPass(t, false, true, now, kFreq, 480, 0, 48000, stamp));
    }
    EXPECT_LT(t.frameOffset, 48000);
    EXPECT_EQ(stamp, now - 10 * kMs);

    // Three frames of disagreement with the wall clock re-anchors.
    now += 10 * kMs + 3 * kFreq / 48000;
    // Three frames are 625 ticks, well beyond the 180 of jitter that the timeline ignores.
    ASSERT_TRUE(stampPass(t, false, true, now, kFreq, 480, 0, 48000, stamp));
    EXPECT_EQ(t.anchorQpc, now);

    // ASIO passes and a missing frequency produce no stamp and forget the timeline.
    EXPECT_FALSE(stampPass(t, true, true, now + 10 * kMs, kFreq, 480, 0, 48000, stamp));
    EXPECT_EQ(t.lastFrames, 0u);
    EXPECT_FALSE(stampPass(t, false, true, now + 10 * kMs, 0, 480, 0, 48000, stamp));
}

TEST(GapFramesSinceTick, GapBeyondThirtyMilliseconds) {
    int64_t lastTick = 1'000'000'000;
    const int64_t now = lastTick + 100 * kMs;
    // Of the 100 ms, 70 ms are returned as 70 * 48 = 3360 frames. The tick moves up to 30 ms ago,
    // which leaves 1440 frames, the largest timer pass, to be measured as elapsed time.
    EXPECT_EQ(gapFramesSinceTick(lastTick, now, kFreq), 3360u);
    EXPECT_EQ(lastTick, now - 30 * kMs);
    int64_t recent = now - 20 * kMs;
    EXPECT_EQ(gapFramesSinceTick(recent, now, kFreq), 0u);
    EXPECT_EQ(recent, now - 20 * kMs);
}

TEST(WindowStat, MaximumAndRoll) {
    WindowStat w;
    w.updateMax(5);
    w.updateMax(3);
    EXPECT_EQ(w.current, 5u);
    EXPECT_EQ(w.read(), 5u);
    w.roll(false);
    EXPECT_EQ(w.previous, 5u);
    EXPECT_EQ(w.current, 0u);
    w.updateMax(2);
    w.roll(true);  // a new report: the closed window is published
    // The 5 from the earlier window no longer shows once a roll with true has closed the window
    // holding 2.
    EXPECT_EQ(w.read(), 2u);
    EXPECT_EQ(ceilMicros(0.0), 1u);
    EXPECT_EQ(ceilMicros(1.2), 2u);
    // The result is held one below the largest 32-bit value, and zero is raised to 1 above.
    EXPECT_EQ(ceilMicros(1e12), 4294967294u);
}

}  // namespace

}  // namespace pass_pacing_test
