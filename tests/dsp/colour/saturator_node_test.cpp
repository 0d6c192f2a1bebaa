// The saturator: its curves, the oversampled path and its delay, the mix, the
// channel layouts and the telemetry it measures.
#include "engine/dsp/colour/saturator_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/dsp/colour/saturator_curve.h"
#include "engine/dsp/node_telemetry_json.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace saturator_node_test {

using namespace dynamics_test;

namespace {
// Checks SaturatorNode against values worked out from its curve and mix, and against other nodes
// that reach the same result by a different path. The setAll helper sets all six parameters at
// once, and calling it before the first block makes a test independent of their starting values.
// Audio is processed in place, so the input is copied where it is needed again. Telemetry comes
// from snapshotTelemetry after a run, and two tests turn it into JSON to check the text or compare
// whole reports. The later tests ask for exact equality across layouts, block lengths and reading
// habits, so a change in the order of arithmetic can fail them.
void setAll(SaturatorNode& node, float drive, float curve, float mix, float output, float bias, float oversample) {
    node.setParameter(SaturatorNode::kDrive, drive);
    node.setParameter(SaturatorNode::kCurveType, curve);
    node.setParameter(SaturatorNode::kMix, mix);
    node.setParameter(SaturatorNode::kOutput, output);
    node.setParameter(SaturatorNode::kBias, bias);
    node.setParameter(SaturatorNode::kOversampling, oversample);
}
}  // namespace

TEST(SaturatorNode, OversampledImpulseArrivesAfterElevenSamplesAndReportsTwelve) {
    SaturatorNode node(1);
    // At 0 dB of drive the hard clip leaves an impulse of 0.1 alone, so the heights below come
    // from the oversampling filters.
    setAll(node, 0, 3, 100, 0, 0, 1);
    EXPECT_EQ(node.latencySamples(kRate), 12);
    std::vector<float> x(size_t(kBlock) * 2, 0.0f);
    x[0] = x[1] = 0.1f;
    node.process(x.data(), kBlock, 2, kRate);
    for (int c = 0; c < 2; ++c) {
        // The energy falls mostly on frame 11 with a smaller part on frame 12, while the reported
        // latency is the whole number 12.
        EXPECT_NEAR(x[11 * 2 + c], 0.0848f, 1e-4f);
        EXPECT_NEAR(x[12 * 2 + c], 0.0335f, 1e-4f);
    }
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.saturatorOversample, 1);
    std::string json;
    appendNodeTelemetryJson(json, 0, t);
    // 12 samples at 48000 are 12 / 48000 s = 0.25 ms, written with three decimals.
    EXPECT_NE(json.find("\"saturatorLatencyMs\":0.250"), std::string::npos) << json;

    node.setParameter(SaturatorNode::kOversampling, 0);
    // The reported latency follows the parameter at once, without a block having to run.
    EXPECT_EQ(node.latencySamples(kRate), 0);
}

TEST(SaturatorNode, HardClipTurnsASineIntoASquareAroundTheBias) {
    const struct {
        // The curve's value at silence is taken off, which moves both rails: with a bias of 0.5
        // they become 1 - 0.5 = 0.5 and -1 - 0.5 = -1.5.
        float bias, top, bottom;
    } cases[] = {{0.0f, 1.0f, -1.0f}, {0.5f, 0.5f, -1.5f}, {-0.5f, 1.5f, -0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bias);
        SaturatorNode node(1);
        // 36 dB is a gain of 63.1, so the 0.5 sine would peak at 31.5 and spends nearly all its
        // time beyond the clip points.
        setAll(node, 36, 3, 100, 0, c.bias, 0);
        std::vector<float> x = tone(kRate / 10, 1, 100.0, 0.5f);
        runBlocks(node, x, 1);
        float top = -10, bottom = 10;
        for (float v : x) top = std::max(top, v), bottom = std::min(bottom, v);
        EXPECT_NEAR(top, c.top, 1e-6f);
        EXPECT_NEAR(bottom, c.bottom, 1e-6f);
        // A square: almost every sample sits on one of the two rails.
        int onRails = 0;
        for (float v : x) onRails += std::fabs(v - c.top) < 1e-6f || std::fabs(v - c.bottom) < 1e-6f;
        // Just the samples where the driven sine is between the clip points miss the rails, about
        // 2 in 100, so nine tenths is a loose bound.
        EXPECT_GT(onRails, int(x.size()) * 9 / 10);
    }
}

TEST(SaturatorNode, SilenceStaysExactlySilentAtAnySetting) {
    for (float curve : {0.0f, 1.0f, 2.0f, 3.0f})
        for (float bias : {-0.5f, 0.0f, 0.3f})
            for (float oversample : {0.0f, 1.0f}) {
                SCOPED_TRACE(testing::Message() << curve << " " << bias << " " << oversample);
                SaturatorNode node(1);
                // An output gain of 12 dB would enlarge whatever offset the bias left behind, and
                // the test accepts none.
                setAll(node, 36, curve, 60, 12, bias, oversample);
                std::vector<float> x(size_t(kBlock) * 2 * 4, 0.0f);
                runBlocks(node, x, 2);
                // While the bias moves, the offset taken off must follow it sample by sample; one
                // that lagged behind would leave a small nonzero output.
                node.setParameter(SaturatorNode::kBias, -bias);  // gliding bias on silence too
                runBlocks(node, x, 2);
                for (float v : x) ASSERT_EQ(v, 0.0f);
            }
}

TEST(SaturatorNode, MixZeroIsTheDryTimesTheOutputGainAndTypeRoundsToNearest) {
    SaturatorNode node(1);
    setAll(node, 36, 1, 0, -6, 0.2f, 0);
    std::vector<float> x = tone(kBlock * 2, 2, 300.0, 0.7f);
    const std::vector<float> in = x;
    runBlocks(node, x, 2);
    const float gain = std::pow(10.0f, -6.0f / 20.0f);
    // The match is exact from the first sample, so values set before the first block must apply at
    // once instead of gliding in, and neither drive nor bias may leak into the dry path.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], in[i] * gain) << i;

    // 2.5 rounds to the hard clip, 0.4 to tanh: they differ on a loud sine.
    const struct {
        float typeValue;
        float expectedTop;
    } rounding[] = {{2.5f, 1.0f}, {0.4f, std::tanh(0.7f * 63.095734f)}};
    for (const auto& r : rounding) {
        SaturatorNode n(1);
        setAll(n, 36, r.typeValue, 100, 0, 0, 0);
        std::vector<float> y = tone(kBlock, 1, 100.0, 0.7f);
        runBlocks(n, y, 1);
        EXPECT_NEAR(*std::max_element(y.begin(), y.end()), r.expectedTop, 1e-5f) << r.typeValue;
    }
}

TEST(SaturatorNode, OneChannelFeedsBothMetersAndFurtherChannelsPassUntouched) {
    SaturatorNode mono(1);
    std::vector<float> m = tone(kBlock, 1, 200.0, 0.5f);
    mono.process(m.data(), kBlock, 1, kRate);
    NodeTelemetry t;
    ASSERT_TRUE(mono.snapshotTelemetry(t));
    // A mono block has no right channel to measure, so the right meter must repeat the left one
    // exactly.
    EXPECT_EQ(t.saturatorInputLevelDbL, t.saturatorInputLevelDbR);
    EXPECT_EQ(t.saturatorOutputLevelDbL, t.saturatorOutputLevelDbR);
    // A peak of 0.5 is -6.02 dB, just above this bound.
    EXPECT_GT(t.saturatorInputLevelDbL, -7.0f);

    SaturatorNode quad(1);
    // Oversampling delays channels 0 and 1. Channels 2 and 3 must still come out unchanged in
    // their own frames, without that delay.
    quad.setParameter(SaturatorNode::kOversampling, 1);
    std::vector<float> q = tone(kBlock, 4, 200.0, 0.5f);
    const std::vector<float> in = q;
    quad.process(q.data(), kBlock, 4, kRate);
    for (size_t f = 0; f < size_t(kBlock); ++f) {
        ASSERT_EQ(q[f * 4 + 2], in[f * 4 + 2]);
        ASSERT_EQ(q[f * 4 + 3], in[f * 4 + 3]);
    }
}

TEST(SaturatorNode, EmptyCallsTouchNothingAndTelemetryStartsAtRest) {
    SaturatorNode node(9);
    NodeTelemetry t;
    ASSERT_TRUE(node.snapshotTelemetry(t));
    EXPECT_EQ(t.nodeId, 9u);
    EXPECT_EQ(t.type, 11);
    EXPECT_EQ(t.saturatorLatencyMs, 0.0f);
    // The level meters rest at -180 dB, whereas the spectra and the harmonics below rest at 0.
    EXPECT_EQ(t.saturatorInputLevelDbL, -180.0f);
    EXPECT_EQ(t.saturatorOutputLevelDbR, -180.0f);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(t.saturatorDrySpectrumDb[k], 0.0f);
    for (int h = 0; h < 8; ++h) EXPECT_EQ(t.saturatorToneHarmonics[h], 0.0f);

    std::vector<float> x = tone(kBlock, 2, 200.0, 0.5f);
    const std::vector<float> in = x;
    // With oversampling on, a call that did run would delay the signal, so an unchanged buffer
    // shows that each of the four calls returned early: no frames, no channels, no rate, no
    // buffer.
    node.setParameter(SaturatorNode::kOversampling, 1);
    node.process(x.data(), 0, 2, kRate);
    node.process(x.data(), kBlock, 0, kRate);
    node.process(x.data(), kBlock, 2, 0);
    node.process(nullptr, kBlock, 2, kRate);
    EXPECT_EQ(x, in);
    ASSERT_TRUE(node.snapshotTelemetry(t));
    // The latency in the telemetry is still 0 although the switch is on: unlike latencySamples, it
    // waits for a block that really runs.
    EXPECT_EQ(t.saturatorLatencyMs, 0.0f) << "no block has run yet";
    EXPECT_EQ(t.saturatorInputLevelDbL, -180.0f);
}

TEST(SaturatorNode, ProfileShowsOddHarmonicsOfSymmetricCurvesAndEvenOnesWithBias) {
    const struct {
        float bias;
        bool evenHarmonics;
    } cases[] = {{0.0f, false}, {0.4f, true}};
    for (const auto& c : cases) {
        SaturatorNode node(1);
        setAll(node, 24, 0, 100, 0, c.bias, 0);
        std::vector<float> x = tone(kBlock, 2, 200.0, 0.5f);
        node.process(x.data(), kBlock, 2, kRate);
        NodeTelemetry t;
        node.snapshotTelemetry(t);
        // The harmonics are scaled so that the strongest reads 1. Index 0 is the fundamental,
        // index 1 the second harmonic and index 2 the third.
        EXPECT_EQ(t.saturatorToneHarmonics[0], 1.0f) << "the fundamental is the strongest";
        EXPECT_GT(t.saturatorToneHarmonics[2], 0.05f);
        if (c.evenHarmonics) {
            // A curve with f(-x) = -f(x) makes odd harmonics only. The bias moves the signal off
            // the centre of the curve, which breaks that symmetry and brings in the second.
            EXPECT_GT(t.saturatorToneHarmonics[1], 0.02f);
        } else {
            EXPECT_LT(t.saturatorToneHarmonics[1], 1e-3f);
        }
    }
}

TEST(SaturatorNode, SpectraAreLevelMatchedAndDriveRaisesTheLiveEnergy) {
    const struct {
        float drive;
        bool rises;
    } cases[] = {{0.0f, false}, {36.0f, true}};
    for (const auto& c : cases) {
        SaturatorNode node(1);
        setAll(node, c.drive, 3, 100, 0, 0, 0);
        std::vector<float> x = tone(kBlock * 6, 2, 375.0, 0.25f);
        runBlocks(node, x, 2);
        NodeTelemetry t;
        node.snapshotTelemetry(t);
        // 375 Hz sits between bands; the band nearest it reads near the tone's level in both.
        int loudest = 0;
        for (int k = 0; k < 32; ++k)
            if (t.saturatorDrySpectrumDb[k] > t.saturatorDrySpectrumDb[loudest]) loudest = k;
        // At 0 dB the 0.25 tone never reaches the clip, so the spectra nearly coincide. At 36 dB
        // it turns into a square wave whose fundamental is about 1.27, some 14 dB up, so a
        // difference within 3 dB is possible only because the spectra are matched in level.
        EXPECT_NEAR(t.saturatorOutputSpectrumDb[loudest], t.saturatorDrySpectrumDb[loudest], c.rises ? 3.0f : 0.01f);
        if (c.rises) {
            EXPECT_GT(t.saturatorLiveEnergy, 0.1f);
        } else {
            EXPECT_LT(t.saturatorLiveEnergy, 0.001f);
        }
    }
}

// Once its glides rest the node shapes whole stretches at a time; every sample
// must still be the one curve's value, whatever the type, the layout and a
// block length that leaves a few samples over.
TEST(SaturatorNode, RestingControlsGiveTheCurveOfEverySample) {
    const float drive = 12.0f, bias = 0.2f;
    const float gain = std::pow(10.0f, drive / 20.0f);
    // This is the equal-power mix at 100 %. In float the cosine of this angle is about -4e-8 and
    // not 0, so the dry term has to stay in the expected value for an exact match.
    const float angle = 1.0f * float(M_PI) / 2.0f;
    const float dryGain = std::cos(angle), wetGain = std::sin(angle);
    for (int type = 0; type < 4; ++type)
        for (int channels : {1, 2, 3}) {
            SaturatorNode node(1);
            setAll(node, drive, float(type), 100, 0, bias, 0);
            // Each block of 37 frames leaves 1 frame over in groups of four and 5 in groups of
            // eight, so the leftover path runs in each of the five blocks.
            std::vector<float> x = tone(37 * 5, channels, 230.0, 0.9f);
            // Odd indexes are the right channel in stereo, every second frame in mono, and
            // alternating channels in the three-channel layout.
            for (size_t i = 1; i < x.size(); i += 2) x[i] *= -0.6f;  // channels differ
            const std::vector<float> in = x;
            runBlocks(node, x, channels, 37);
            for (size_t i = 0; i < x.size(); ++i) {
                // In mono the remainder is always 0, so each sample is shaped; with three channels
                // the third one is expected to pass through.
                const bool shaped = int(i % size_t(channels)) < 2;
                // The comparison is exact, so this expression must keep the node's order of
                // operations; an equivalent rearrangement could differ in the last bit.
                const float expected =
                    shaped ? dryGain * in[i] + wetGain * saturatorCurve(in[i], type, gain, bias) : in[i];
                ASSERT_EQ(x[i], expected) << "type " << type << " channels " << channels << " at " << i;
            }
        }
}

// The analysis runs when the telemetry is read, over the rings as they stood
// at the block that asked for it: a node read after every block and one read
// once at the end report the same, through settings and rate changes.
TEST(SaturatorNode, TelemetryIsTheSameHoweverOftenItIsRead) {
    // Both nodes have the same id and get the same audio and settings; only how often their
    // telemetry is read differs.
    SaturatorNode everyBlock(1), atTheEnd(1);
    std::vector<float> x = tone(kBlock * 40, 2, 300.0, 0.4f);
    std::vector<float> y = x;
    NodeTelemetry seen;
    for (int b = 0; b < 40; ++b) {
        const int rate = b < 30 ? kRate : 44100;
        // The integer division makes the drive 6 dB from block 10 and 12 dB from block 21. The
        // rate then changes at block 30, with no new settings.
        if (b == 10 || b == 21) {
            for (SaturatorNode* n : {&everyBlock, &atTheEnd}) setAll(*n, 6.0f * float(b / 10), 1, 80, -3, 0.2f, 0);
        }
        everyBlock.process(x.data() + size_t(b) * kBlock * 2, kBlock, 2, rate);
        atTheEnd.process(y.data() + size_t(b) * kBlock * 2, kBlock, 2, rate);
        // The final pass reads after block 39, so this last report describes the same moment as
        // the single read below.
        everyBlock.snapshotTelemetry(seen);
    }
    NodeTelemetry late;
    atTheEnd.snapshotTelemetry(late);
    std::string early, last;
    appendNodeTelemetryJson(early, 0, seen);
    appendNodeTelemetryJson(last, 0, late);
    // Comparing the JSON covers the fields it writes in one step, to the precision it prints.
    EXPECT_EQ(early, last);
    // Reading the telemetry must not disturb the audio either.
    EXPECT_EQ(x, y);
}

// A plain stereo block is mixed and analysed eight frames at a time, a wider
// layout a stretch of planar channels at a time: the two agree on every sample
// of channels 0 and 1, on the spectra their analysis rings give and, once
// oversampling is switched on, on the dry samples their rings hand on. Their
// meters follow the block in different stretches, so agree within the meters'
// bound (2e-6 of the level, a few 1e-5 dB).
TEST(SaturatorNode, StereoBlocksMixAndAnalyseAsAWiderLayoutDoes) {
    // The block lengths cover whole groups of eight frames (480 and 1000), groups with 5 frames
    // left over (37) and blocks too short for one group (5).
    const struct {
        float mix, outputDb;
        int block;
    } cases[] = {{100, 0, 480}, {30, -6, 37}, {0, 3, 1000}, {65, 0, 5}};
    const int frames = 6000, switchAt = 4800;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mix " << c.mix << ", output " << c.outputDb << " dB, block " << c.block);
        std::vector<float> two(size_t(frames) * 2), three(size_t(frames) * 3);
        for (size_t i = 0; i < size_t(frames); ++i) {
            // The channels differ in pitch and level, so swapping or mixing them up would show in
            // both the samples and the meters.
            const float left = float(0.5 * std::sin(2.0 * M_PI * 230.0 * double(i) / kRate));
            const float right = float(0.3 * std::sin(2.0 * M_PI * 710.0 * double(i) / kRate));
            two[2 * i] = three[3 * i] = left;
            two[2 * i + 1] = three[3 * i + 1] = right;
            three[3 * i + 2] = 0.25f;
        }
        SaturatorNode stereo(1), wide(2);
        // Copies the frames from from up to to out of both sources, so the sources stay dry while
        // the two nodes carry their state from one call to the next. An ASSERT inside a lambda
        // leaves only the lambda, so the steps after a failed run still execute.
        const auto run = [&](size_t from, size_t to) {
            std::vector<float> a(two.begin() + long(2 * from), two.begin() + long(2 * to));
            std::vector<float> b(three.begin() + long(3 * from), three.begin() + long(3 * to));
            runBlocks(stereo, a, 2, c.block);
            runBlocks(wide, b, 3, c.block);
            for (size_t i = 0; i < to - from; ++i)
                for (size_t ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(a[2 * i + ch], b[3 * i + ch]) << "frame " << from + i << " channel " << ch;
        };
        const auto expectSameTelemetry = [&] {
            NodeTelemetry s, w;
            stereo.snapshotTelemetry(s);
            wide.snapshotTelemetry(w);
            for (int k = 0; k < SaturatorNode::kSpectrumBands; ++k) {
                EXPECT_EQ(s.saturatorDrySpectrumDb[k], w.saturatorDrySpectrumDb[k]) << "band " << k;
                EXPECT_EQ(s.saturatorOutputSpectrumDb[k], w.saturatorOutputSpectrumDb[k]) << "band " << k;
            }
            EXPECT_EQ(s.saturatorLiveEnergy, w.saturatorLiveEnergy);
            // An error of 2e-6 of the level is 1.7e-5 dB. Two meters that err in opposite
            // directions can be 3.5e-5 dB apart, which 4e-5 just covers.
            EXPECT_NEAR(s.saturatorInputLevelDbL, w.saturatorInputLevelDbL, 4e-5f);
            EXPECT_NEAR(s.saturatorInputLevelDbR, w.saturatorInputLevelDbR, 4e-5f);
            EXPECT_NEAR(s.saturatorOutputLevelDbL, w.saturatorOutputLevelDbL, 4e-5f);
            EXPECT_NEAR(s.saturatorOutputLevelDbR, w.saturatorOutputLevelDbR, 4e-5f);
        };
        for (SaturatorNode* n : {&stereo, &wide}) setAll(*n, 12.0f, 0, c.mix, c.outputDb, 0.1f, 0);
        run(0, switchAt);
        // The reports are compared here while both nodes are still on the path without
        // oversampling, so a difference can be told from one that starts after the switch.
        expectSameTelemetry();
        // Both nodes switch at frame 4800, in the middle of the signal, and the 1200 frames that
        // follow show whether they carried the same history over.
        for (SaturatorNode* n : {&stereo, &wide}) n->setParameter(SaturatorNode::kOversampling, 1.0f);
        run(switchAt, frames);
        expectSameTelemetry();
    }
}

}  // namespace saturator_node_test
