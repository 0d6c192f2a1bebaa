// The shared fractional delay line (where a read lands, how it interpolates,
// how out-of-range delays are held) and the feedback saturation.
#include "engine/dsp/modulation/mod_delay_line.h"
#include "engine/dsp/primitives/lfo_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace mod_delay_line_test {

TEST(ModDelayLine, ReadsCountBackFromTheNewestSampleAndHoldTheirRange) {
    // A 16-slot line written with 1..20 (so it has wrapped): the newest is 20.
    ModDelayLine line;
    line.resize(16);
    for (int v = 1; v <= 20; ++v) line.write(float(v));
    const struct {
        float delay;
        float expected;
    } cases[] = {
        {1.0f, 19.0f},   {3.0f, 17.0f},  {2.5f, 17.5f},   {0.0f, 19.0f},  // below 1 reads at 1
        {-4.0f, 19.0f},  {NAN, 19.0f},   {14.0f, 6.0f},   // n - 2 is the longest
        {100.0f, 6.0f},  {13.25f, 6.75f}, {INFINITY, 6.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(readDelayLine(line, c.delay), c.expected) << c.delay;
}

TEST(ModDelayLine, InterpolatesAcrossTheWrapAndClearsWithoutReallocating) {
    ModDelayLine line;
    line.resize(8);
    for (int v = 1; v <= 10; ++v) line.write(float(v));
    EXPECT_EQ(line.writeIndex, 2);
    // 1.5 back from the newest (10) interpolates 9 in slot 0 and 8 in slot 7.
    EXPECT_FLOAT_EQ(readDelayLine(line, 1.5f), 8.5f);
    const float* storage = line.buffer.data();
    line.clear();
    EXPECT_EQ(line.buffer.data(), storage);
    EXPECT_EQ(line.writeIndex, 0);
    EXPECT_EQ(readDelayLine(line, 2.0f), 0.0f);
}

TEST(FeedbackSaturation, FollowsTanhAcrossTheSeriesAndExponentialRanges) {
    for (float x : {0.0f, 1e-6f, -0.0299f, 0.03f, 0.2f, -0.7f, 1.0f, 3.0f, -9.0f, 40.0f, 1e30f}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(modulation::saturate(x), std::tanh(double(x)), 2e-7);
        EXPECT_EQ(modulation::saturate(-x), -modulation::saturate(x));
    }
    EXPECT_TRUE(std::isnan(modulation::saturate(NAN)));
}

TEST(DelayLineCursor, ReadsAndWritesExactlyAsTheLineDoesAtEveryWritePosition) {
    // Both walk the same line through two wraps; every delay is read at every
    // write position, including those that round a read onto the wrap.
    const float delays[] = {0.0f,  1.0f,    1.0001f, 1.5f,  2.999f, 3.0000002f, 5.0000005f,
                            7.25f, 8.9999f, 9.0f,    12.0f, NAN,    INFINITY};
    ModDelayLine reference, walked;
    reference.resize(11);
    walked.resize(11);
    for (int step = 0; step < 26; ++step) {
        const float x = float(step * step % 17) - 8.0f;
        reference.write(x);
        DelayLineCursor cursor(walked);
        cursor.write(x);
        for (float d : delays) {
            SCOPED_TRACE(testing::Message() << "step " << step << " delay " << d);
            EXPECT_EQ(cursor.read(d), readDelayLine(reference, d));
        }
        cursor.commit();
        EXPECT_EQ(walked.writeIndex, reference.writeIndex);
    }
    EXPECT_EQ(walked.buffer, reference.buffer);
}

TEST(LfoSine, StaysWithinFloatRoundingOfTheLibrarySineOverTheWholeTurn) {
    for (int i = 0; i <= 4096; ++i) {
        const float turns = float(i) / 4096.0f;
        SCOPED_TRACE(turns);
        EXPECT_NEAR(modulation::sinTurns(turns), std::sin(modulation::kTwoPi * turns), 6e-7);
    }
}

TEST(DelayLinePair, ReadsWhatACursorReadsAtEachPositionOfTheRun) {
    // Runs from every start position of two different lines, long enough to
    // wrap and not a multiple of four, at delays that round onto the wrap,
    // hold at either end or are not numbers, with one frame at another delay.
    const float delays[] = {0.0f, 1.0f, 1.0001f, 2.5f, 8.9999f, 9.0f, 12.0f, 1e9f, NAN, -INFINITY};
    constexpr int kSize = 11, kRun = 10;
    ModDelayLine lines[2];
    for (ModDelayLine& line : lines) line.resize(kSize);
    for (int step = 0; step < 3 * kSize; ++step) {
        lines[0].write(float(step * step % 17) - 8.0f);
        lines[1].write(float(step % 5) * 0.25f + float(step));
    }
    for (int start = 0; start < kSize; ++start)
        for (float d : delays) {
            SCOPED_TRACE(testing::Message() << "start " << start << " delay " << d);
            float left[kRun], right[kRun], run[kRun];
            for (int i = 0; i < kRun; ++i) run[i] = i == 6 ? 3.5f : d;  // one frame of the run elsewhere
            readLinePair(lines[0].buffer.data(), lines[1].buffer.data(), kSize, start, run, left, right, kRun);
            for (int i = 0; i < kRun; ++i) {
                ModDelayLine& l = lines[0];
                ModDelayLine& r = lines[1];
                l.writeIndex = r.writeIndex = (start + i) % kSize;
                ASSERT_EQ(left[i], DelayLineCursor(l).read(run[i])) << "frame " << i;
                ASSERT_EQ(right[i], DelayLineCursor(r).read(run[i])) << "frame " << i;
            }
        }
}

// The whole-delay form counts its positions instead of working them out:
// from every start, at every whole delay the line holds, over runs that are
// and are not multiples of four, it must read a cursor's bits, a -0 and the
// NaN of a neighbour past the float range's interpolation included.
TEST(DelayLinePair, ReadsACursorsBitsAtWholeDelays) {
    constexpr int kSize = 13, kLongest = 12;
    const float stored[] = {-0.0f, 1.5f, -0.0f, 0.0f, 3e38f, -3e38f, 2.0f, -7.25f, 0.5f, -0.0f, 9.0f, 4.0f, -1.0f};
    ModDelayLine lines[2];
    for (ModDelayLine& line : lines) line.resize(kSize);
    for (int i = 0; i < kSize; ++i) lines[0].write(stored[i]), lines[1].write(-stored[(i + 5) % kSize]);
    auto bitsOf = [](float x) {
        uint32_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    for (int count : {1, 3, 4, 9, kLongest}) {
        for (int start = 0; start < kSize; ++start) {
            for (int d = 1; d <= kSize - 2; ++d) {
                SCOPED_TRACE(testing::Message() << "count " << count << " start " << start << " delay " << d);
                float left[kLongest], right[kLongest];
                readLinePairWhole(lines[0].buffer.data(), lines[1].buffer.data(), kSize, start, d, left, right, count);
                for (int i = 0; i < count; ++i) {
                    lines[0].writeIndex = lines[1].writeIndex = (start + i) % kSize;
                    ASSERT_EQ(bitsOf(left[i]), bitsOf(DelayLineCursor(lines[0]).read(float(d)))) << "frame " << i;
                    ASSERT_EQ(bitsOf(right[i]), bitsOf(DelayLineCursor(lines[1]).read(float(d)))) << "frame " << i;
                }
            }
        }
    }
}

TEST(DelayLineRun, ReadsWhatACursorReadsAtEachPositionOfASweep) {
    // Runs from every start position, long enough to wrap and not a multiple
    // of four, whose delays hold, creep (so four taps share a run of slots or
    // just miss one), sweep fast, cross both ends or are not numbers.
    const struct {
        float first, step;
    } sweeps[] = {{5.0f, 0.0f},   {5.25f, 0.01f}, {7.5f, -0.3f},   {1.0001f, 0.7f}, {30.0f, 1.0f},
                  {0.5f, 0.125f}, {37.9f, 0.02f}, {NAN, 0.0f},     {-INFINITY, 0.0f}};
    constexpr int kSize = 40, kRun = 39;
    ModDelayLine line;
    line.resize(kSize);
    for (int step = 0; step < 2 * kSize + 3; ++step) line.write(float(step * step % 23) - 11.0f + float(step) / 8.0f);
    for (int start = 0; start < kSize; ++start)
        for (const auto& sweep : sweeps) {
            SCOPED_TRACE(testing::Message() << "start " << start << " sweep " << sweep.first << " by " << sweep.step);
            float delays[kRun], out[kRun];
            for (int i = 0; i < kRun; ++i) delays[i] = sweep.first + sweep.step * float(i);
            readLineRun(line.buffer.data(), kSize, start, delays, out, kRun);
            for (int i = 0; i < kRun; ++i) {
                line.writeIndex = (start + i) % kSize;
                ASSERT_EQ(out[i], DelayLineCursor(line).read(delays[i])) << "frame " << i;
            }
        }
}

}  // namespace mod_delay_line_test
