/*
 * Feeds synthetic sines, silence and blocks of known power to the loudness meters and compares the
 * readings with values worked out by hand. Samples collect into 100 ms blocks of 4800 frames;
 * momentary loudness looks at the newest 4, short-term at 30, and the gated measures slide a
 * window of 4 blocks over a longer stretch. Where nothing can be measured, loudness reads exactly
 * -200 and the noise floor -150, and the tests rely on those marks. The output meter, the
 * per-route meter and the voice-against-other pair are covered in turn, and the sample sanitizer
 * comes last.
 */
#include "engine/core/meters/loudness_meters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "tests/support/voiced_signal.h"

namespace loudness_meters_test {

namespace {
// Interleaved at 48 kHz with a level for each side; a negative level flips that side's phase. Each
// call starts at phase zero.
std::vector<float> stereoSine(double freq, float left, float right, int frames) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const float s = float(std::sin(2.0 * M_PI * freq * i / 48000.0));
        out[2 * size_t(i)] = left * s;
        out[2 * size_t(i) + 1] = right * s;
    }
    return out;
}

// The count passed on is single samples, so a stereo vector's full size is right; frames would
// feed only half of it.
void feed(OutputLoudness& s, const std::vector<float>& stereo) {
    feedOutputLoudness(s, stereo.data(), uint32_t(stereo.size()), 2, 1.0f);
}

void feedSilence(OutputLoudness& s, uint32_t frames) {
    const std::vector<float> zeros(size_t(frames) * 2, 0.0f);
    feedOutputLoudness(s, zeros.data(), uint32_t(zeros.size()), 2, 1.0f);
}
}  // namespace

// With amplitude a on both sides the two mean squares add up to a^2, and at 997 Hz the K filter's
// gain cancels the -0.691 offset, so the loudness is 20 log10(a): 0.5 gives -6.02. Three seconds
// make exactly the 30 blocks short-term needs to be full.
TEST(OutputLoudness, A997HzSineReadsItsLevelAsShortTermLoudness) {
    struct Case {
        float amplitude;
        float lufs;
    } cases[] = {{1.0f, 0.0f}, {0.5f, -6.02f}, {0.1f, -20.0f}};
    for (const Case& c : cases) {
        auto s = std::make_unique<OutputLoudness>();
        feed(*s, stereoSine(997.0, c.amplitude, c.amplitude, 3 * 48000));
        const OutputLoudnessReading r = readOutputLoudness(*s);
        EXPECT_NEAR(r.shortTermLufs, c.lufs, 0.1) << c.amplitude;
        EXPECT_TRUE(r.shortFull);
        EXPECT_NEAR(readMomentaryLoudness(*s), c.lufs, 0.1);
        EXPECT_NEAR(r.integratedLufs, c.lufs, 0.1);
        EXPECT_NEAR(r.correlation, 1.0f, 1e-4);
        // Mean square per sample of a sine is a^2 / 2.
        EXPECT_NEAR(r.noiseFloorDb, 10.0 * std::log10(c.amplitude * c.amplitude / 2.0), 0.05);
    }
}

// Momentary and short-term give a value from the first block on, but the gated value needs one
// whole window of 4 and counts as ready at 30. Seconds are whole blocks over ten, rounded down: 29
// blocks read 2.
TEST(OutputLoudness, ReadingsGrowWithTheBlocksThatExist) {
    struct Case {
        uint32_t blocks;
        bool momentary, shortFull, rolling;
        int32_t seconds;
    } cases[] = {{0, false, false, false, 0},  {3, true, false, false, 0},  {4, true, false, true, 0},
                 {29, true, false, true, 2},   {30, true, true, true, 3},   {100, true, true, true, 10}};
    for (const Case& c : cases) {
        auto s = std::make_unique<OutputLoudness>();
        feed(*s, stereoSine(997.0, 0.5f, 0.5f, int(c.blocks * kLoudnessBlockFrames)));
        const OutputLoudnessReading r = readOutputLoudness(*s);
        const float momentary = readMomentaryLoudness(*s);
        // Fewer than 4 blocks: the momentary value is the mean of what exists.
        EXPECT_EQ(momentary > -100.0f, c.momentary && c.blocks > 0) << c.blocks;
        // -100 merely separates a real reading, here near -6, from the -200 that stands for none.
        EXPECT_EQ(r.shortTermLufs > -100.0f, c.blocks > 0) << c.blocks;
        EXPECT_EQ(r.shortFull, c.shortFull) << c.blocks;
        EXPECT_EQ(r.rollingLufs > -100.0f, c.rolling) << c.blocks;
        EXPECT_EQ(r.rollingReady, c.blocks >= 30) << c.blocks;
        EXPECT_EQ(r.rollingSeconds, c.seconds) << c.blocks;
    }
}

// Fifty blocks exist here, so the absent readings come from their lack of power and not from a
// lack of blocks.
TEST(OutputLoudness, SilenceReadsAsAbsent) {
    auto s = std::make_unique<OutputLoudness>();
    feedSilence(*s, 5 * 48000);
    const OutputLoudnessReading r = readOutputLoudness(*s);
    EXPECT_EQ(r.shortTermLufs, -200.0f);
    EXPECT_EQ(r.rollingLufs, -200.0f);
    EXPECT_EQ(r.integratedLufs, -200.0f);
    EXPECT_EQ(r.noiseFloorDb, -150.0f);
    EXPECT_EQ(readMomentaryLoudness(*s), -200.0f);
    EXPECT_EQ(r.correlation, 1.0f);  // no energy: nothing to decorrelate
}

// Scaling the right side by -1 makes every pair (s, -s), which must read as fully opposed.
TEST(OutputLoudness, CorrelationFollowsThePhaseOfTheTwoSides) {
    struct Case {
        float right;
        float correlation;
    } cases[] = {{1.0f, 1.0f}, {-1.0f, -1.0f}};
    for (const Case& c : cases) {
        auto s = std::make_unique<OutputLoudness>();
        feed(*s, stereoSine(440.0, 0.5f, 0.5f * c.right, 48000));
        EXPECT_NEAR(readOutputLoudness(*s).correlation, c.correlation, 1e-4);
    }
}

// One block of infinities, then one that also has a NaN gain, then four good ones. Momentary spans
// just the good four, so it would still be wrong if a bad value had stayed in the filters' memory;
// short-term and integrated also span the bad blocks.
TEST(OutputLoudness, NonFiniteInputOrGainNeverPoisonsTheBlocks) {
    auto s = std::make_unique<OutputLoudness>();
    std::vector<float> bad(kLoudnessBlockFrames * 2, std::numeric_limits<float>::infinity());
    feed(*s, bad);
    feedOutputLoudness(*s, bad.data(), uint32_t(bad.size()), 2, std::nanf(""));
    feed(*s, stereoSine(997.0, 0.5f, 0.5f, 4 * int(kLoudnessBlockFrames)));
    const OutputLoudnessReading r = readOutputLoudness(*s);
    EXPECT_TRUE(std::isfinite(r.shortTermLufs));
    EXPECT_TRUE(std::isfinite(r.integratedLufs));
    EXPECT_NEAR(readMomentaryLoudness(*s), -6.02f, 0.1);
}

TEST(GatedLoudness, TheRelativeGateDropsWindowsTenUnitsBelow) {
    // Blocks of known power: loud at -20 LUFS and quiet at -50; the quiet
    // ones lie more than 10 LU below and leave the result at the loud level.
    auto power = [](double lufs) { return float(std::pow(10.0, (lufs + 0.691) / 10.0)); };
    std::vector<float> blocks(40);
    // Windows move one block at a time, so 40 blocks give 37: 17 loud, 3 mixed, 17 quiet. The mean
    // of all is about -23 LUFS, which puts the relative gate near -33: the mixed windows, -26 at
    // the lowest, stay and the quiet ones go. What passes adds up to 17 + 0.75 + 0.5 + 0.25 = 18.5
    // loud powers over 20 windows, or -20.34.
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = power(i < 20 ? -20.0 : -50.0);
    // 17 loud windows and 3 straddling the edge (3/4, 1/2, 1/4 loud) pass.
    EXPECT_NEAR(gatedLoudness(blocks.data(), 40, 40, 0, 4), -20.0 + 10.0 * std::log10(18.5 / 20.0), 0.01);
    // Quiet blocks alone (below the absolute gate) measure nothing.
    std::vector<float> hush(10, power(-75.0));
    // Ten blocks are enough for seven windows, so it is the gate that empties this result.
    EXPECT_EQ(gatedLoudness(hush.data(), 10, 10, 0, 4), -200.0f);
    // Too few blocks for a window.
    EXPECT_EQ(gatedLoudness(blocks.data(), 3, 40, 3, 4), -200.0f);
    // meanLoudness looks at the newest n blocks before index, wrapping.
    EXPECT_NEAR(meanLoudness(blocks.data(), 40, 2, 4), 10.0 * std::log10((2 * power(-50.0) + 2 * power(-20.0)) / 4.0) - 0.691, 1e-3);
    // The read above takes blocks 1, 0, 39 and 38, two quiet and two loud. Asking for no blocks
    // must give the absent mark, not a division by zero.
    EXPECT_EQ(meanLoudness(blocks.data(), 40, 2, 0), -200.0f);
}

TEST(RouteLoudness, SettlingFillsTheUnfedPartOfEachPassWithSilence) {
    RouteLoudness route;
    EXPECT_EQ(float(route.shortTermLufs), -200.0f);
    const std::vector<float> tone = stereoSine(997.0, 0.5f, 0.5f, 480);
    // 3 s of passes: the send feeds the whole pass.
    for (int pass = 0; pass < 300; ++pass) {
        feedRouteLoudness(route, tone.data(), 480);
        // Settling follows the feed: the pass is already covered, so no silence is added. In the
        // other order each pass would count twice, once as silence.
        settleRouteLoudness(route, 480);
    }
    EXPECT_NEAR(float(route.shortTermLufs), -6.02f, 0.1);
    // Then the route falls silent: the filters' decay still counts in the
    // first silent block, and 3 s later nothing is left.
    for (int pass = 0; pass < 300; ++pass) settleRouteLoudness(route, 480);
    EXPECT_LT(float(route.shortTermLufs), -40.0f);
    // By now the block holding the decay has left the 30-block window, so the reading is exactly
    // absent and no longer just low.
    for (int pass = 0; pass < 300; ++pass) settleRouteLoudness(route, 480);
    EXPECT_EQ(float(route.shortTermLufs), -200.0f);
    EXPECT_EQ(route.framesFed, 0u);
}

// 0.031623 is 10^(-30/20), hence 30 LU. A silent other side and an equally loud one both read a
// balance of 0, so only otherSilent tells them apart.
TEST(PairedLoudness, BalanceIsTheVoiceOverTheOtherWhereTheVoiceSpeaks) {
    struct Case {
        float otherLevel;
        bool otherSilent;
        float balance;
    } cases[] = {{0.5f * 0.031623f, false, 30.0f}, {0.0f, true, 0.0f}, {0.5f, false, 0.0f}};
    for (const Case& c : cases) {
        auto s = std::make_unique<PairedLoudness>();
        const std::vector<float> voice = stereoSine(997.0, 0.5f, 0.5f, 4 * 48000);
        const std::vector<float> other = stereoSine(997.0, c.otherLevel, c.otherLevel, 4 * 48000);
        feedPairedLoudness(*s, voice.data(), other.data(), uint32_t(voice.size()), 2);
        const PairedLoudnessReading r = readPairedLoudness(*s);
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.otherSilent, c.otherSilent);
        EXPECT_NEAR(r.balanceLu, c.balance, 0.1);
        EXPECT_NEAR(r.voiceLufs, -6.02f, 0.1);
    }
    // Under 3 s nothing is measured.
    auto young = std::make_unique<PairedLoudness>();
    // Takes frames, unlike feedPairedLoudness: 96000 of them are 20 blocks, short of the 30 a
    // valid reading needs.
    feedPairedSilence(*young, 2 * 48000);
    EXPECT_EQ(young->count, 20u);
    EXPECT_FALSE(readPairedLoudness(*young).valid);
}

// The limit itself is allowed, so 1 and -1 stay; the five counted are the two 2.0s, the NaN and
// both infinities.
TEST(SanitizeBlock, ZeroesAndCountsWhatIsNotFiniteOrTooLoud) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> block = {0.5f, -0.5f, 2.0f, -2.0f, 1.0f, -1.0f, std::nanf(""), inf, -inf, 0.0f, -0.0f};
    const std::vector<float> expected = {0.5f, -0.5f, 0.0f, 0.0f, 1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -0.0f};
    EXPECT_EQ(sanitizeBlock(block.data(), int32_t(block.size()), 1.0f), 5u);
    for (size_t i = 0; i < block.size(); ++i) EXPECT_EQ(block[i], expected[i]) << i;
    // A clean block is left alone; so is an empty one.
    std::vector<float> clean = {0.1f, -0.9f};
    // A negative limit puts no bound on the level: compared as a bound, -1 would have zeroed both
    // samples.
    EXPECT_EQ(sanitizeBlock(clean.data(), 2, -1.0f), 0u);
    EXPECT_EQ(clean[1], -0.9f);
    EXPECT_EQ(sanitizeBlock(clean.data(), 0, 1.0f), 0u);
}

}  // namespace loudness_meters_test
