// The parametric EQ node: the response of each band shape, the glide, the
// band requests and their limits, meters and spectrum, and its guards.
#include "engine/dsp/eq/eq_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/dsp/eq/band_spectrum.h"
#include "tests/dsp/eq/tone_probe.h"

namespace eq_node_test {

using namespace tone_probe;

namespace {
std::vector<int> bandIds(const EqNode& eq) {
    std::vector<int> ids;
    for (const EqBand& b : eq.bands()) ids.push_back(b.id);
    return ids;
}
}  // namespace

// Each row builds a fresh node with one band, so no glide or filter state carries over between
// rows. At Q 0.7071 a second-order high-pass is 10*log10(2) = 3.01 dB down at its corner and
// 10*log10(1 + 2^4) = 12.3 dB down an octave below. A notch of Q 1 passes 2.25 / (2.25 + 1) of the
// power an octave away, which is -1.6 dB.
TEST(EqNode, EachBandShapeHasItsCookbookResponse) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int type;
        float hz, gainDb, q;
        double probeHz, expectDb, tolerance;
    };
    // Shapes without gain get +12 dB to show they ignore it.
    const Case cases[] = {
        {"bell at its centre", 0, 1000, 6, 1, 1000, 6.0, 0.1},
        {"bell far below", 0, 1000, 6, 1, 50, 0.0, 0.05},
        {"bell cut", 0, 3000, -12, 2, 3000, -12.0, 0.1},
        {"flat bell", 0, 1000, 0, 1, 1000, 0.0, 0.001},
        {"low shelf below", 1, 200, 6, 0.707f, 30, 6.0, 0.3},
        {"low shelf above", 1, 200, 6, 0.707f, 8000, 0.0, 0.05},
        {"high shelf above", 2, 4000, -6, 0.707f, 18000, -6.0, 0.3},
        {"high shelf below", 2, 4000, -6, 0.707f, 100, 0.0, 0.05},
        {"high-pass at its corner", 3, 1000, 12, 0.70710677f, 1000, -3.01, 0.05},
        {"high-pass an octave down", 3, 1000, 12, 0.70710677f, 500, -12.3, 0.2},
        {"low-pass at its corner", 4, 1000, 12, 0.70710677f, 1000, -3.01, 0.05},
        {"notch an octave away", 5, 1000, 12, 1, 2000, -1.6, 0.2},
        {"band-pass at its centre", 6, 1000, 12, 1, 1000, 0.0, 0.05},
        {"all-pass", 7, 1000, 12, 1, 3000, 0.0, 0.01},
        {"unknown type is a bell", 9, 1000, 6, 1, 1000, 6.0, 0.1},
        {"negative type is a bell", -1, 1000, 6, 1, 1000, 6.0, 0.1},
        {"gain clamps at +18", 0, 1000, 40, 1, 1000, 18.0, 0.1},
        {"NaN gain takes the top of its range", 0, 1000, nan, 1, 1000, 18.0, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EqNode eq(1);
        eq.setBand(1, c.type, c.hz, c.gainDb, c.q);
        EXPECT_NEAR(gainDbAt(eq, c.probeHz), c.expectDb, c.tolerance);
    }
    // The gain at a notch's centre heads for zero, which has no finite level in dB to put in the
    // table, so it is bounded from above instead.
    EqNode notch(1);
    notch.setBand(1, 5, 1000, 12, 1);
    EXPECT_LT(gainDbAt(notch, 1000), -60.0) << "a notch removes its centre";
}

TEST(EqNode, ANewBandStartsAtItsValuesAndAChangedOneGlidesOver20Ms) {
    EqNode eq(1);
    eq.setBand(4, 0, 1000, 0, 1);
    std::vector<float> block(kBlock, 0.0f);
    eq.process(block.data(), kBlock, 1, kRate);
    EXPECT_FLOAT_EQ(eq.bands()[0].filter.smoothedGainDb, 0.0f) << "no glide on creation";

    eq.setBand(4, 0, 1000, 6, 1);
    // 960 frames at 48 kHz are 20 ms, so the gain should stand at 6 * (1 - 0.368) = 3.79 dB here,
    // well short of its target.
    std::vector<float> twentyMs(960, 0.0f);
    eq.process(twentyMs.data(), 960, 1, kRate);
    // One time constant: 1 - 1/e of the 6 dB step.
    EXPECT_NEAR(eq.bands()[0].filter.smoothedGainDb, 6.0f * (1.0f - std::exp(-1.0f)), 0.05f);
    EXPECT_NEAR(gainDbAt(eq, 1000), 6.0, 0.1) << "after its glide";
}

TEST(EqNode, SettingAnExistingBandReenablesItAndGlidesFromWhereItWas) {
    EqNode eq(1);
    eq.setBand(2, 0, 1000, 6, 1);
    eq.setBandEnabled(2, false);
    EXPECT_NEAR(gainDbAt(eq, 1000), 0.0, 0.001) << "a disabled band is skipped";
    eq.setBand(2, 0, 2000, 6, 1);
    EXPECT_TRUE(eq.bands()[0].enabled);
    // A single frame exposes where the glide starts: it covers about 1 - e^(-1/960) = 0.001 of the
    // 1000 Hz step and lands near 1001 Hz. A band that snapped would already read 2000.
    std::vector<float> oneFrame(1, 0.0f);
    eq.process(oneFrame.data(), 1, 1, kRate);
    EXPECT_GT(eq.bands()[0].filter.smoothedFrequency, 1000.5f) << "it glides from where it was";
    EXPECT_LT(eq.bands()[0].filter.smoothedFrequency, 1002.0f);
    EXPECT_NEAR(gainDbAt(eq, 2000), 6.0, 0.1);
}

TEST(EqNode, EnablingABandRestartsItAtItsTargetsFromRest) {
    EqNode eq(1);
    eq.setBand(1, 0, 1000, 12, 1);
    // The loud tone at the band's centre fills the filter's delay state, so the zeros checked
    // below come from the restart and not from a filter that has not run.
    std::vector<float> loud = sine(1000, kBlock, 1, 0.9f);
    eq.process(loud.data(), kBlock, 1, kRate);
    eq.setBandEnabled(1, false);
    // Parameter 1 is the gain. It changes while the band is off, so enabling has to choose between
    // the old +12 dB and the new -12 dB.
    eq.setBandParam(1, 1, -12);
    eq.setBandEnabled(1, true);
    // No block runs between enabling and these checks, so they see the state just as
    // setBandEnabled left it.
    const GlidingBand& f = eq.bands()[0].filter;
    EXPECT_EQ(f.z1[0], 0.0f);
    EXPECT_EQ(f.z2[0], 0.0f);
    EXPECT_FALSE(f.designed);
    EXPECT_EQ(f.smoothedGainDb, -12.0f) << "snapped, no glide";
    eq.setBandEnabled(1, true);  // unchanged: nothing happens
    EXPECT_EQ(eq.bands()[0].filter.smoothedGainDb, -12.0f);
}

TEST(EqNode, BandRequestsFollowTheirIdsAndLimits) {
    EqNode eq(1);
    // Ids 10 to 330 compete for 32 places, so 330 is refused and 320 ends the list. Once removing
    // 20 frees a place, the same id 330 is accepted and goes to the end.
    for (int id = 1; id <= 33; ++id) eq.setBand(id * 10, 0, 1000, 0, 1);
    ASSERT_EQ(eq.bands().size(), 32u) << "the 33rd band id is ignored";
    EXPECT_EQ(eq.bands().back().id, 320);
    eq.removeBand(20);
    eq.removeBand(999);  // no such band
    eq.setBand(330, 0, 1000, 0, 1);
    EXPECT_EQ(eq.bands().size(), 32u);
    EXPECT_EQ(eq.bands()[1].id, 30) << "removal keeps the others' order";
    EXPECT_EQ(eq.bands().back().id, 330);

    // The ids are out of stored order and 7777 lies past the count of 3, so the result shows that
    // the list only selects and does not sort.
    const int keep[] = {330, 10, 50, 7777};
    eq.retainBands(keep, 3);
    EXPECT_EQ(bandIds(eq), (std::vector<int>{10, 50, 330})) << "only the first count ids count; order is kept";
    eq.retainBands(keep, 3);
    EXPECT_EQ(bandIds(eq).size(), 3u);
    eq.retainBands(nullptr, 0);
    EXPECT_TRUE(eq.bands().empty());
}

TEST(EqNode, BandParametersAreClampedAndTypesFallBackToABell) {
    struct Case {
        // The index setBandParam takes: 0 is frequency, 1 gain, 2 Q and 3 type. The unknown 9 must
        // leave the frequency at its initial 1000 Hz.
        int which;
        float value;
        float EqBand::*field;
        float expect;
    };
    const Case cases[] = {
        {0, 30000, &EqBand::frequency, 20000}, {0, 5, &EqBand::frequency, 20},   {0, 440, &EqBand::frequency, 440},
        {1, 30, &EqBand::gainDb, 18},          {1, -30, &EqBand::gainDb, -18},   {2, 50, &EqBand::q, 10},
        {2, 0, &EqBand::q, 0.1f},              {9, 123, &EqBand::frequency, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        EqNode eq(1);
        eq.setBand(1, 4, 1000, 0, 1);
        eq.setBandParam(1, c.which, c.value);
        EXPECT_FLOAT_EQ(eq.bands()[0].*c.field, c.expect);
    }
    // A float has to become a type: 2.9 drops its fraction and gives 2, a high shelf, and 7 is the
    // last valid type. NaN and 1e20 fit no int, and casting them is undefined behaviour in C++, so
    // the range has to be checked before the cast.
    const struct {
        float value;
        EqBandType expect;
    } types[] = {{2.9f, EqBandType::HighShelf},       {8, EqBandType::Bell},   {-0.5f, EqBandType::Bell},
                 {-1, EqBandType::Bell},              {7, EqBandType::AllPass}, {std::numeric_limits<float>::quiet_NaN(), EqBandType::Bell},
                 {1e20f, EqBandType::Bell}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.value);
        EqNode eq(1);
        // Starting from type 4, which is not a bell, makes the fallback visible.
        eq.setBand(1, 4, 1000, 0, 1);
        eq.setBandParam(1, 3, t.value);
        EXPECT_EQ(eq.bands()[0].bandType, t.expect);
        EXPECT_FALSE(eq.bands()[0].filter.designed);
    }
    EqNode eq(1);
    eq.setBandParam(5, 0, 100);  // no band 5: nothing to change
    EXPECT_TRUE(eq.bands().empty());
}

TEST(EqNode, SilenceReadsTheFloorsOfMetersAndSpectrum) {
    auto eq = std::make_unique<EqNode>(6);
    eq->setBand(1, 0, 1000, 12, 1);
    std::vector<float> silence(kBlock * 2, 0.0f);
    for (int b = 0; b < 3; ++b) eq->process(silence.data(), kBlock, 2, kRate);
    NodeTelemetry t;
    ASSERT_TRUE(eq->snapshotTelemetry(t));
    EXPECT_EQ(t.nodeId, 6u);
    EXPECT_EQ(t.type, 3);
    // The meters bottom out near -180 dB, an amplitude of 1e-9, while the spectrum stops at a
    // higher floor of exactly -90 dB.
    for (float level : {t.eqInputLevelDbL, t.eqInputLevelDbR, t.eqOutputLevelDbL, t.eqOutputLevelDbR})
        EXPECT_NEAR(level, -180.0f, 1e-3f);
    for (float band : t.eqSpectrumDb) EXPECT_EQ(band, -90.0f);
}

TEST(EqNode, TheSpectrumShowsTheInputEvenUnderADeepCut) {
    const double f18 = bandSpectrumFrequency(18);
    EXPECT_NEAR(f18, 1104.0, 1.0);
    EqNode eq(1);
    // The cut sits on the very frequency being analysed. A spectrum taken after the bands would
    // read -18 dB there, so a reading near 0 shows that it is taken from the input.
    eq.setBand(1, 0, float(f18), -18, 1);
    std::vector<float> x = sine(f18, kBlock * 9, 2, 1.0f);
    runBlocks(eq, x, 2);
    NodeTelemetry t;
    eq.snapshotTelemetry(t);
    EXPECT_NEAR(t.eqSpectrumDb[18], 0.0f, 0.5f);
    EXPECT_LT(t.eqSpectrumDb[5], -20.0f);
    EXPECT_NEAR(t.eqInputLevelDbL, 0.0f, 0.05f);
    EXPECT_NEAR(t.eqOutputLevelDbL, -18.0f, 0.3f);
    EXPECT_NEAR(t.eqOutputLevelDbR, -18.0f, 0.3f);
}

TEST(EqNode, OnlyTheFirstTwoChannelsAreFilteredAndMonoFeedsBothMeters) {
    EqNode quad(1);
    quad.setBand(1, 0, 1000, -12, 1);
    std::vector<float> x = sine(1000, kBlock * 20, 4);
    const std::vector<float> in = x;
    runBlocks(quad, x, 4);
    const int n = kBlock * 20;
    // Measuring the second half alone leaves out the filter's start-up. The sine's amplitude is
    // 0.5, hence the division.
    EXPECT_NEAR(20 * std::log10(amplitudeAt(x, 4, 1, 1000, n / 2, n) / 0.5), -12.0, 0.1);
    // In a frame of four interleaved samples, i and i + 1 are channels 2 and 3. They must match
    // bit for bit, not just closely.
    for (size_t i = 2; i < x.size(); i += 4) {
        ASSERT_EQ(x[i], in[i]) << i;
        ASSERT_EQ(x[i + 1], in[i + 1]) << i + 1;
    }

    EqNode mono(1);
    mono.setBand(1, 0, 1000, -12, 1);
    // A full-scale sine reads 0 dB. Averaging it with an absent right channel would halve it and
    // read about -6 dB.
    std::vector<float> m = sine(bandSpectrumFrequency(18), kBlock * 3, 1, 1.0f);
    runBlocks(mono, m, 1);
    NodeTelemetry t;
    mono.snapshotTelemetry(t);
    EXPECT_EQ(t.eqInputLevelDbL, t.eqInputLevelDbR);
    EXPECT_EQ(t.eqOutputLevelDbL, t.eqOutputLevelDbR);
    EXPECT_NEAR(t.eqSpectrumDb[18], 0.0f, 0.5f) << "the ring takes channel 0 alone, not half of it";
}

TEST(EqNode, BlocksItCannotRunLeaveEverythingAlone) {
    EqNode eq(1);
    eq.setBand(1, 0, 1000, 12, 1);
    std::vector<float> x = sine(1000, kBlock, 2);
    const std::vector<float> in = x;
    NodeTelemetry before, after;
    eq.snapshotTelemetry(before);
    // Each call breaks one argument: a zero rate, a negative rate, no frames, no channels, no
    // buffer. The band stays undesigned throughout, which shows that not even its coefficients
    // were worked out.
    eq.process(x.data(), kBlock, 2, 0);
    eq.process(x.data(), kBlock, 2, -48000);
    eq.process(x.data(), 0, 2, kRate);
    eq.process(x.data(), kBlock, 0, kRate);
    eq.process(nullptr, kBlock, 2, kRate);
    eq.snapshotTelemetry(after);
    EXPECT_EQ(x, in);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_FALSE(eq.bands()[0].filter.designed);
}

TEST(EqNode, ASampleThatIsNotFiniteIsFilteredAsSilenceAndCounted) {
    EqNode hit(1), clean(1);
    for (EqNode* eq : {&hit, &clean}) eq->setBand(1, 0, 1000, 12, 4);
    std::vector<float> a = sine(300, kBlock * 6, 2), b = a;
    // In interleaved stereo these two indices are the left and right samples of frame 500. Both
    // are counted, so rejectedSamples counts samples and not frames.
    a[1000] = std::numeric_limits<float>::quiet_NaN();
    a[1001] = std::numeric_limits<float>::infinity();
    b[1000] = b[1001] = 0.0f;
    runBlocks(hit, a, 2);
    runBlocks(clean, b, 2);
    EXPECT_EQ(hit.rejectedSamples, 2u);
    EXPECT_EQ(a, b) << "the node carries on as if the samples were silent";
    NodeTelemetry t;
    hit.snapshotTelemetry(t);
    for (float band : t.eqSpectrumDb) EXPECT_TRUE(std::isfinite(band));
    EXPECT_TRUE(std::isfinite(t.eqInputLevelDbL));
}

TEST(EqNode, BandsThatOverflowStartAgainFromRest) {
    EqNode eq(1);
    // Thirty-two resonant low-passes stacked: far more gain than a float holds.
    for (int id = 1; id <= 32; ++id) eq.setBand(id, 4, 1000, 0, 10);
    std::vector<float> x = sine(1000, kBlock * 4, 1, 1e6f);
    runBlocks(eq, x, 1);
    std::vector<float> quiet(kBlock * 40, 0.0f);
    runBlocks(eq, quiet, 1);
    // These filters feed their state back into themselves, so a NaN there would outlast any amount
    // of silence. Finite state after the quiet blocks means that no such value was left behind.
    for (const EqBand& b : eq.bands()) ASSERT_TRUE(std::isfinite(b.filter.z1[0]) && std::isfinite(b.filter.z2[0]));
    NodeTelemetry t;
    eq.snapshotTelemetry(t);
    EXPECT_TRUE(std::isfinite(t.eqOutputLevelDbL));
}

}  // namespace eq_node_test
