// The sidechain dynamic EQ node: bands that dip while the key channel is loud
// around them, its key source and feed, band requests and telemetry.
#include "engine/dsp/eq/sidechain_eq_node.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/dsp/eq/band_spectrum.h"
#include "tests/dsp/eq/tone_probe.h"

namespace sidechain_eq_node_test {

using namespace tone_probe;

namespace {
constexpr int kKeyLength = 1024;
// The key sits on the analysis frequency nearest the 1 kHz bands (1104 Hz):
// the key spectrum reads a sine there at its true level.
const double kKeyHz = bandSpectrumFrequency(18);

// A key ring holding a sine of `level` (full scale reads 0 dB in the key spectrum).
struct KeyRing {
    std::vector<float> samples;
    // The sine fills the whole ring, so with a write index of 0 the samples run from oldest to
    // newest in plain order.
    KeyRing(double hz, float level) : samples(sine(hz, kKeyLength, 1, level)) {}
};

// Runs `blocks` blocks of a 1 kHz sine through the node, feeding the key
// before each, as the engine does; returns the output.
std::vector<float> runKeyed(SidechainEqNode& node, const KeyRing* key, int blocks, int channels = 1) {
    std::vector<float> x = sine(1000, kBlock * blocks, channels);
    for (int b = 0; b < blocks; ++b) {
        // A null key feeds nothing at all, which differs from feeding a silent ring: the node is
        // left with whatever key audio it already holds.
        if (key) node.feedSidechain(key->samples.data(), kKeyLength, 0);
        node.process(x.data() + size_t(b) * kBlock * size_t(channels), kBlock, channels, kRate);
    }
    return x;
}

double lastBlockGainDb(const std::vector<float>& x, int channels = 1) {
    // Taking the last block alone measures the gain after glides and ducking have had time to
    // settle. An amplitude of 0.25 against the sine's 0.5 gives -6 dB.
    const int n = int(x.size()) / channels;
    return 20.0 * std::log10(amplitudeAt(x, channels, 0, 1000, n - kBlock, n) / 0.5);
}

NodeTelemetry telemetryOf(SidechainEqNode& node) {
    NodeTelemetry t;
    // A failed snapshot marks the test as failed but still returns, because EXPECT does not stop
    // the function and ASSERT cannot be used in one that returns a value.
    EXPECT_TRUE(node.snapshotTelemetry(t));
    return t;
}
}  // namespace

TEST(SidechainEqNode, ALoudKeyDipsABandByItsDepth) {
    const double f17 = bandSpectrumFrequency(17);
    struct Case {
        const char* name;
        double keyHz;
        float keyLevel, depthDb;
        double expectDb;
    };
    // The dip is depth * x, with x = (key level + 40) / 20 held to 0..1. A level of 0.3162 is -10
    // dB, so x = 1.5 becomes 1 and the dip is -12 dB. A level of 0.03162 is -30 dB, so x = 0.5 and
    // the dip is -6 dB.
    const Case cases[] = {
        // Threshold -40, range 20: a key at -10 dB is 30 dB over, and x clamps at 1.
        {"30 dB over the threshold dips fully", kKeyHz, 0.3162f, -12, -12.0},
        {"a neighbouring analysis frequency keys the band", f17, 0.3162f, -12, -12.0},
        {"10 dB over dips half way", kKeyHz, 0.03162f, -12, -6.0},
        {"depth 0 never dips", kKeyHz, 1.0f, 0, 0.0},
        {"a key far from the band does not dip it", 200, 1.0f, -12, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidechainEqNode node(1);
        node.setParameter(SidechainEqNode::kSource, 2);
        // The static gain is 0 dB, so any gain measured at 1 kHz is the dip alone.
        node.setBand(1, 0, 1000, 0, 1);
        node.setBandParam(1, 4, c.depthDb);
        const KeyRing key(c.keyHz, c.keyLevel);
        const std::vector<float> out = runKeyed(node, &key, 100);
        EXPECT_NEAR(lastBlockGainDb(out), c.expectDb, 0.3);
        const NodeTelemetry t = telemetryOf(node);
        EXPECT_EQ(t.scBandDuckCount, 1);
        // The reported duck is held to the same figure as the audio, so the telemetry cannot drift
        // from what is heard.
        EXPECT_NEAR(t.scBandDuckDb[0], c.expectDb, 0.3);
    }
}

TEST(SidechainEqNode, TheDuckFollowsTheAttackAndReleaseTimes) {
    SidechainEqNode node(1);
    node.setParameter(SidechainEqNode::kSource, 0);
    // Attack and release are in milliseconds. They differ tenfold, so a mix-up of the two would
    // miss both expectations by far.
    node.setParameter(SidechainEqNode::kAttack, 100);
    node.setParameter(SidechainEqNode::kRelease, 1000);
    node.setBand(1, 0, 1000, 0, 1);
    node.setBandParam(1, 4, -20);
    const KeyRing loud(kKeyHz, 1.0f);
    runKeyed(node, &loud, 3);  // the key spectrum appears on the third block
    runKeyed(node, &loud, 10);
    // Ten 10 ms blocks of a 100 ms attack: 1 - e^-1 of the way.
    EXPECT_NEAR(node.band(0).duck, 1.0f - std::exp(-1.0f), 0.01f);
    // 200 blocks are 2 s, or twenty attack times, which brings the duck to practically 1 before
    // the release is timed.
    runKeyed(node, &loud, 200);
    const KeyRing silent(kKeyHz, 0.0f);
    runKeyed(node, &silent, 3);
    // The duck may already have begun to fall while the silence reached the key spectrum, so the
    // release is measured from this value and not from 1. After 100 blocks, 1 s, it should be
    // 0.368 of it.
    const float start = node.band(0).duck;
    runKeyed(node, &silent, 100);
    EXPECT_NEAR(node.band(0).duck, start * std::exp(-1.0f), 0.01f) << "a 1 s release over 1 s";
}

TEST(SidechainEqNode, TheSourceParameterNamesAChannelOrNone) {
    const struct {
        float value;
        // Valid sources are 0 to 15 with the fraction dropped, so 15.99 is still 15. Plain
        // truncation would turn -0.5 into channel 0, but it has to mean no source, as do 16, 1e9
        // and NaN.
        int expect;
    } cases[] = {{2, 2},   {3.9f, 3}, {15.99f, 15}, {0, 0}, {-1, -1}, {-0.5f, -1}, {16, -1},
                 {1e9f, -1}, {std::numeric_limits<float>::quiet_NaN(), -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SidechainEqNode node(1);
        node.setParameter(SidechainEqNode::kSource, c.value);
        EXPECT_EQ(node.sidechainSource(), c.expect);
        EXPECT_EQ(telemetryOf(node).scSource, c.expect);
    }
    SidechainEqNode node(1);
    EXPECT_EQ(node.sidechainSource(), -1) << "a new node has no key";
    EXPECT_FALSE(node.runsAfterPersona());
    node.setParameter(SidechainEqNode::kAfterPersona, 0.6f);
    EXPECT_TRUE(node.runsAfterPersona());
    // The switch turns on strictly above 0.5: exactly 0.5 counts as off.
    node.setParameter(SidechainEqNode::kAfterPersona, 0.5f);
    EXPECT_FALSE(node.runsAfterPersona());
}

TEST(SidechainEqNode, KeySourceSixteenResetsTheDuckAndForgetsTheKey) {
    SidechainEqNode node(1);
    node.setParameter(SidechainEqNode::kSource, 2);
    node.setBand(1, 0, 1000, 0, 1);
    node.setBandParam(1, 4, -12);
    const KeyRing key(kKeyHz, 1.0f);
    runKeyed(node, &key, 50);
    ASSERT_GT(node.band(0).duck, 0.99f);

    // 16 is one past the last channel and so means no source. The duck drops to 0 at once, with no
    // block run and no release.
    node.setParameter(SidechainEqNode::kSource, 16);
    EXPECT_EQ(node.band(0).duck, 0.0f);
    EXPECT_EQ(telemetryOf(node).scBandDuckDb[0], 0.0f);
    // Choosing the old source again without feeding it would bring the dip back if any key audio
    // had been kept.
    node.setParameter(SidechainEqNode::kSource, 2);
    runKeyed(node, nullptr, 50);  // the key went quiet: nothing fed since
    EXPECT_EQ(node.band(0).duck, 0.0f) << "the old key audio was forgotten";
    EXPECT_NEAR(lastBlockGainDb(runKeyed(node, nullptr, 5)), 0.0, 0.01);
    const NodeTelemetry t = telemetryOf(node);
    for (float band : t.scSpectrumDb) EXPECT_EQ(band, -90.0f);
}

TEST(SidechainEqNode, WithoutASourceTheKeyIsIgnored) {
    SidechainEqNode node(1);
    node.setBand(1, 0, 1000, 0, 1);
    node.setBandParam(1, 4, -12);
    // This key is at full scale and on the band, and would cause the full 12 dB dip if the node
    // listened to it.
    const KeyRing key(kKeyHz, 1.0f);
    const std::vector<float> out = runKeyed(node, &key, 20);
    EXPECT_NEAR(lastBlockGainDb(out), 0.0, 0.01);
    const NodeTelemetry t = telemetryOf(node);
    EXPECT_EQ(t.scSource, -1);
    for (float band : t.scSpectrumDb) EXPECT_EQ(band, -90.0f);
    EXPECT_EQ(t.scBandDuckDb[0], 0.0f);
    EXPECT_GT(t.eqSpectrumDb[18], -60.0f) << "its own input is still analysed";
}

TEST(SidechainEqNode, TheFeedTakesTheNewestSamplesWhereverTheRingWraps) {
    // A ring of 1000 whose write index is given many ways: the same samples
    // must reach the key each time.
    std::vector<float> ring = sine(bandSpectrumFrequency(20), 1000, 1, 1.0f);
    // Silencing the first 300 samples makes the ring uneven, so a read that starts in the wrong
    // place gives a different spectrum.
    for (size_t i = 0; i < 300; ++i) ring[i] = 0.0f;
    ring[500] = std::numeric_limits<float>::quiet_NaN();
    // Every call builds a new node, so the spectra differ only through the write index.
    auto keySpectrum = [&](int writeIndex) {
        SidechainEqNode node(1);
        node.setParameter(SidechainEqNode::kSource, 1);
        std::vector<float> x(kBlock, 0.0f);
        for (int b = 0; b < 3; ++b) {
            node.feedSidechain(ring.data(), 1000, writeIndex);
            node.process(x.data(), kBlock, 1, kRate);
        }
        const NodeTelemetry t = telemetryOf(node);
        return std::vector<float>(std::begin(t.scSpectrumDb), std::end(t.scSpectrumDb));
    };
    // All the indices expected to match come to 647 modulo 1000: -353 + 1000 and 1647 - 1000 both
    // do. INT_MAX also leaves no room to add to the index before reducing it, as that would
    // overflow an int.
    const std::vector<float> reference = keySpectrum(647);
    EXPECT_GT(reference[20], -12.0f);
    for (float band : reference) ASSERT_TRUE(std::isfinite(band)) << "a NaN key sample is analysed as 0";
    EXPECT_EQ(keySpectrum(INT_MAX), reference) << "2147483647 is 647 past a multiple of 1000";
    EXPECT_EQ(keySpectrum(-353), reference);
    EXPECT_EQ(keySpectrum(1647), reference);
    EXPECT_NE(keySpectrum(300), reference);

    SidechainEqNode node(1);
    node.setParameter(SidechainEqNode::kSource, 1);
    // A null ring and an empty one are both ignored. A length of 0 also could not serve as the
    // divisor when the index is wrapped.
    node.feedSidechain(nullptr, 1024, 0);
    node.feedSidechain(ring.data(), 0, 0);
    std::vector<float> x(kBlock * 3, 0.0f);
    runBlocks(node, x, 1);
    for (float band : telemetryOf(node).scSpectrumDb) EXPECT_EQ(band, -90.0f) << "nothing usable was fed";
}

TEST(SidechainEqNode, BandRequestsKeepEightBellsOrShelvesInTheirLimits) {
    SidechainEqNode node(1);
    // The types run from 0 to 8 along with the ids. Only 0, 1 and 2 are kept as bell, low shelf
    // and high shelf, and the rest become bells.
    for (int id = 1; id <= 9; ++id) node.setBand(id, id - 1, 1000, 0, 1);
    ASSERT_EQ(node.bandCount(), 8) << "a ninth band id is ignored";
    const EqBandType expectTypes[] = {EqBandType::Bell, EqBandType::LowShelf, EqBandType::HighShelf, EqBandType::Bell,
                                      EqBandType::Bell, EqBandType::Bell,     EqBandType::Bell,      EqBandType::Bell};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(node.band(i).bandType, expectTypes[i]) << i;

    // Id 3 already exists, so this changes the band at index 2 in place even though all eight
    // slots are taken.
    node.setBand(3, 0, 50000, 40, 30);
    EXPECT_FLOAT_EQ(node.band(2).frequency, 20000);
    EXPECT_FLOAT_EQ(node.band(2).gainDb, 24);
    EXPECT_FLOAT_EQ(node.band(2).q, 18);
    // Depth is held to -24..0 dB: it can only dip a band, so the +5 below becomes 0.
    node.setBandParam(3, 4, -40);
    EXPECT_FLOAT_EQ(node.band(2).depthDb, -24);
    node.setBandParam(3, 4, 5);
    EXPECT_FLOAT_EQ(node.band(2).depthDb, 0);
    node.setBandParam(3, 1, -40);
    EXPECT_FLOAT_EQ(node.band(2).gainDb, -24);
    node.setBandParam(3, 2, 0);
    EXPECT_FLOAT_EQ(node.band(2).q, 0.1f);
    node.setBandParam(3, 3, 2.7f);
    EXPECT_EQ(node.band(2).bandType, EqBandType::HighShelf);
    node.setBandParam(3, 3, 6);
    EXPECT_EQ(node.band(2).bandType, EqBandType::Bell);

    node.removeBand(2);
    node.removeBand(42);
    ASSERT_EQ(node.bandCount(), 7);
    // With id 2 gone the order is 1, 3, 4 up to 8, so index 1 holds id 3 and index 6 holds id 8.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(node.band(i).id, i == 0 ? 1 : i + 2) << "later bands move down in order";
    const int none[] = {1};
    node.retainBands(none, 1);
    EXPECT_EQ(node.bandCount(), 7) << "the dynamic EQ keeps its bands";
    // Index 7 held band 8 before the removal moved it down, so the new band must not inherit
    // anything left there.
    node.setBand(20, 0, 500, 0, 1);
    EXPECT_EQ(node.band(7).id, 20);
    EXPECT_EQ(node.band(7).depthDb, 0.0f) << "the slot is filled afresh";
}

TEST(SidechainEqNode, EnablingABandRestartsItUndipped) {
    SidechainEqNode node(1);
    node.setParameter(SidechainEqNode::kSource, 2);
    node.setBand(1, 0, 1000, 0, 1);
    node.setBandParam(1, 4, -12);
    const KeyRing key(kKeyHz, 1.0f);
    runKeyed(node, &key, 30);
    node.setBandEnabled(1, false);
    EXPECT_NEAR(lastBlockGainDb(runKeyed(node, &key, 3)), 0.0, 0.001) << "a disabled band is skipped";
    EXPECT_GT(node.band(0).duck, 0.9f) << "its duck still follows the key";
    node.setBandEnabled(1, true);
    // Although the duck was above 0.9 a moment ago, the band comes back undipped and with empty
    // filter state, and has to go through its attack again.
    EXPECT_EQ(node.band(0).duck, 0.0f);
    EXPECT_EQ(node.band(0).filter.smoothedGainDb, 0.0f);
    EXPECT_EQ(node.band(0).filter.z1[0], 0.0f);
}

TEST(SidechainEqNode, StaticGainsApplyToBothChannelsOnly) {
    SidechainEqNode node(1);
    node.setBand(1, 0, 1000, 9, 1);
    // No key is fed and no source is set, so the 9 dB measured below comes from the band's static
    // gain alone.
    std::vector<float> x = runKeyed(node, nullptr, 20, 3);
    const int n = kBlock * 20;
    EXPECT_NEAR(20 * std::log10(amplitudeAt(x, 3, 0, 1000, n / 2, n) / 0.5), 9.0, 0.1);
    EXPECT_NEAR(20 * std::log10(amplitudeAt(x, 3, 1, 1000, n / 2, n) / 0.5), 9.0, 0.1);
    EXPECT_NEAR(amplitudeAt(x, 3, 2, 1000, n / 2, n), 0.5, 1e-6) << "channel 2 passes untouched";
}

}  // namespace sidechain_eq_node_test
