// The vocoder: its band layouts, what its band telemetry follows, freeze,
// the bounded wet path, the dry path at Mix 0, channel handling and every
// carrier generator.
#include "engine/dsp/synthesis/vocoder_node.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace vocoder_node_test {

using namespace dynamics_test;

namespace {

// The factory returns a base pointer, so release() hands ownership to the new unique_ptr. The
// static_cast is unchecked and holds because the node was requested by VocoderNode::kType.
std::unique_ptr<VocoderNode> makeVocoder(uint32_t id = 1) {
    std::unique_ptr<DspNode> node = makeDspNode(VocoderNode::kType, id);
    return std::unique_ptr<VocoderNode>(static_cast<VocoderNode*>(node.release()));
}

// A refused snapshot fails the test through EXPECT_TRUE but does not stop it; t is returned either
// way.
NodeTelemetry telemetryOf(VocoderNode& node) {
    NodeTelemetry t;
    EXPECT_TRUE(node.snapshotTelemetry(t));
    return t;
}

// A buzzy voice stand-in: a 140 Hz pulse-rich tone with some noise on top.
std::vector<float> voice(int frames, int channels, float level = 0.3f, uint32_t seed = 5) {
    // Seed and phase restart on each call, so two calls with the same arguments give identical
    // samples. The tests lean on this when they compare separate runs.
    std::vector<float> x(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; ++i) {
        // A xorshift step: a seed of zero would stay zero and turn the noise into a constant
        // offset.
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        const double phase = std::fmod(140.0 * i / kRate, 1.0);
        // High for a tenth of the cycle and slightly negative for the rest, which nearly cancels
        // the DC: 0.1 * 1.0 - 0.9 * 0.1 = 0.01. The noise adds at most 0.05 either way, so the
        // peak is about 1.05 times level.
        const float v = level * float((phase < 0.1 ? 1.0 : -0.1) + 0.1 * (double(seed) / 4294967296.0 - 0.5));
        for (int c = 0; c < channels; ++c) x[size_t(i) * size_t(channels) + size_t(c)] = v;
    }
    return x;
}

float peakOf(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

}  // namespace

TEST(VocoderNode, BandsSettingPicksTheCountSpannedFrom150To7500Hz) {
    const int counts[] = {8, 12, 16, 24, 32};
    for (int b = 0; b < 5; ++b) {
        SCOPED_TRACE(b);
        auto node = makeVocoder();
        // The parameter is an index into the five layouts, not a count: 3 selects 24 bands.
        node->setParameter(VocoderNode::kBands, float(b));
        std::vector<float> x = voice(kBlock, 2);
        node->process(x.data(), kBlock, 2, kRate);
        // Asserted rather than expected, because the count indexes the frequency and telemetry
        // lookups below.
        ASSERT_EQ(node->bandCount(), counts[b]);
        EXPECT_FLOAT_EQ(node->bandFrequency(0), 150.0f);
        EXPECT_NEAR(node->bandFrequency(counts[b] - 1), 7500.0f, 0.05f);
        const NodeTelemetry t = telemetryOf(*node);
        EXPECT_EQ(t.type, VocoderNode::kType);
        EXPECT_EQ(t.vocoderBandCount, float(counts[b]));
        // One block is enough to lift the top band off the -90 dB that the slots past the band
        // count must report exactly.
        EXPECT_GT(t.vocoderBandDb[counts[b] - 1], -90.0f);
        for (int i = counts[b]; i < VocoderNode::kMaxBands; ++i) EXPECT_EQ(t.vocoderBandDb[i], -90.0f);
    }
    // Before the first block there are no bands to report.
    EXPECT_EQ(telemetryOf(*makeVocoder()).vocoderBandCount, 0.0f);
}

TEST(VocoderNode, BandLevelsPeakAtTheBandOfTheVoicesTone) {
    const struct {
        double hz;
        // For 1000 Hz, band 7 lies at 150 * 50^(7/15) = 931 Hz and band 8 at 1208 Hz, so 7 is the
        // nearer one.
        int loudest;  // of 16 bands, 150 * 50^(i/15) Hz
    } cases[] = {{150.0, 0}, {1000.0, 7}, {7500.0, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        auto node = makeVocoder();
        std::vector<float> x = tone(kRate / 2, 1, c.hz, 0.5f);
        runBlocks(*node, x, 1);
        const NodeTelemetry t = telemetryOf(*node);
        const float* db = t.vocoderBandDb;
        // The pointer difference is the index of the loudest band. The range of 16 relies on the
        // default Bands setting.
        EXPECT_EQ(std::max_element(db, db + 16) - db, c.loudest);
    }
}

TEST(VocoderNode, FreezeHoldsTheBandLevelsWhileTheCarrierPlaysOn) {
    auto node = makeVocoder();
    std::vector<float> x = voice(kRate / 2, 2);
    runBlocks(*node, x, 2);
    node->setParameter(VocoderNode::kFreeze, 1.0f);
    // The reference snapshot is taken after a block has run with freeze on, so it shows the levels
    // actually held and the frozen flag.
    std::vector<float> held = voice(kBlock, 2);
    node->process(held.data(), kBlock, 2, kRate);
    const NodeTelemetry frozen = telemetryOf(*node);
    EXPECT_EQ(frozen.vocoderFrozen, 1.0f);

    // Silence in, yet the bands stand still and the carrier still sounds.
    const std::vector<float> silence(size_t(kRate / 4) * 2, 0.0f);
    std::vector<float> out = silence;
    runBlocks(*node, out, 2);
    const NodeTelemetry later = telemetryOf(*node);
    // A bitwise comparison over the whole array, so even a tiny decay during the quarter second of
    // silence would fail.
    EXPECT_EQ(std::memcmp(later.vocoderBandDb, frozen.vocoderBandDb, sizeof later.vocoderBandDb), 0);
    EXPECT_GT(peakOf(out), 0.01f);

    node->setParameter(VocoderNode::kFreeze, 0.0f);
    // runBlocks works in place and left the carrier's sound in the buffer, so it has to be
    // silenced again before the release is measured.
    out = silence;
    runBlocks(*node, out, 2);
    const NodeTelemetry released = telemetryOf(*node);
    EXPECT_EQ(released.vocoderFrozen, 0.0f);
    // Band 4 of 16 sits near 426 Hz, close to the voice's third harmonic at 420 Hz, so it starts
    // with a level that has room to fall by 20 dB.
    EXPECT_LT(released.vocoderBandDb[4], frozen.vocoderBandDb[4] - 20.0f);
}

TEST(VocoderNode, AFormantChangeKeepsTheEnvelopesAndABandsChangeResetsThem) {
    auto node = makeVocoder();
    std::vector<float> x = voice(kRate / 4, 2);
    runBlocks(*node, x, 2);
    // With the envelopes frozen, the voice blocks below cannot move them, so a difference in the
    // levels can come only from the parameter change.
    node->setParameter(VocoderNode::kFreeze, 1.0f);
    const NodeTelemetry before = telemetryOf(*node);

    node->setParameter(VocoderNode::kFormant, 7.0f);
    std::vector<float> block = voice(kBlock, 2);
    node->process(block.data(), kBlock, 2, kRate);
    const NodeTelemetry afterFormant = telemetryOf(*node);
    EXPECT_EQ(std::memcmp(afterFormant.vocoderBandDb, before.vocoderBandDb, sizeof before.vocoderBandDb), 0);

    node->setParameter(VocoderNode::kBands, 4.0f);
    // The block still holds the previous call's output, which does not matter while the envelopes
    // are frozen.
    node->process(block.data(), kBlock, 2, kRate);
    const NodeTelemetry afterBands = telemetryOf(*node);
    EXPECT_EQ(afterBands.vocoderBandCount, 32.0f);
    // A band in use with an emptied envelope reads -180, unlike the -90 of an unused slot. Freeze
    // is still on, so the reset bands stay there.
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(afterBands.vocoderBandDb[i], -180.0f) << i;
}

TEST(VocoderNode, WetOutputStaysBelowFullScaleHoweverLoudTheInput) {
    const struct {
        float level;
        float drive;
        float tone;
    } cases[] = {{1.0f, 0.0f, 0.0f}, {30.0f, 0.0f, 8.0f}, {1000.0f, 0.0f, 4.0f}, {1000.0f, 100.0f, 2.0f},
                 {1e5f, 50.0f, 5.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        auto node = makeVocoder();
        node->setParameter(VocoderNode::kDrive, c.drive);
        node->setParameter(VocoderNode::kTone, c.tone);
        node->setParameter(VocoderNode::kSibilance, 100.0f);
        std::vector<float> x = voice(kRate / 2, 2, c.level);
        runBlocks(*node, x, 2);
        const float peak = peakOf(x);
        EXPECT_LT(peak, 1.0f);
        // The lower bound keeps a silent or heavily muted output from passing as bounded.
        EXPECT_GT(peak, 0.4f);  // full drive alone bounds the wet path at 0.42
    }
}

TEST(VocoderNode, MixZeroPassesTheInputBitForBit) {
    const std::vector<float> input = voice(kRate * 2, 2);

    // From the start: the first block snaps the mix to its setting.
    auto fresh = makeVocoder();
    // Set before any audio runs; after a block has been processed the same change would glide, as
    // the second half shows.
    fresh->setParameter(VocoderNode::kMix, 0.0f);
    std::vector<float> x = input;
    runBlocks(*fresh, x, 2);
    EXPECT_EQ(std::memcmp(x.data(), input.data(), x.size() * 4), 0);

    // Turned down while running: exact once the glide has settled.
    auto running = makeVocoder();
    std::vector<float> warm = voice(kRate / 4, 2);
    runBlocks(*running, warm, 2);
    running->setParameter(VocoderNode::kMix, 0.0f);
    x = input;
    runBlocks(*running, x, 2);
    // An index in samples: kRate frames times two channels, which is one second into the
    // two-second input.
    const size_t settled = size_t(kRate) * 2;  // past 1 s
    EXPECT_EQ(std::memcmp(x.data() + settled, input.data() + settled, (x.size() - settled) * 4), 0);
    // The first 480 samples, 240 frames or 5 ms, must still differ, which proves the mix glides
    // down instead of jumping.
    EXPECT_NE(std::memcmp(x.data(), input.data(), 4 * 480), 0);
}

TEST(VocoderNode, OnlyChannelsZeroAndOneAreWrittenAndMonoIgnoresStereo) {
    // A third channel passes untouched.
    auto node = makeVocoder();
    std::vector<float> x = voice(kRate / 4, 3);
    const std::vector<float> input = x;
    runBlocks(*node, x, 3);
    for (size_t i = 0; i < x.size(); i += 3) ASSERT_EQ(x[i + 2], input[i + 2]) << i;
    // Channel 0 at frame 3000 has changed, so the untouched third channel is not just the result
    // of a node that did nothing.
    EXPECT_NE(x[3000 * 3], input[3000 * 3]);

    // One channel: the stereo spread has nothing to act on.
    std::vector<float> plain = voice(kRate / 4, 1), spread = plain;
    // Both nodes get the same id and the same input, leaving the stereo setting as the sole
    // difference between the two runs.
    auto a = makeVocoder(), b = makeVocoder();
    b->setParameter(VocoderNode::kStereo, 100.0f);
    runBlocks(*a, plain, 1);
    runBlocks(*b, spread, 1);
    EXPECT_EQ(std::memcmp(plain.data(), spread.data(), plain.size() * 4), 0);

    // Two channels at full spread: even bands only left, odd bands only right,
    // so the sides differ although both inputs are the same.
    std::vector<float> stereo = voice(kRate / 4, 2);
    // A fresh node, so no state from the mono run reaches the stereo one.
    b = makeVocoder();
    b->setParameter(VocoderNode::kStereo, 100.0f);
    runBlocks(*b, stereo, 2);
    double difference = 0.0;
    for (size_t i = 0; i < stereo.size(); i += 2) difference += std::fabs(stereo[i] - stereo[i + 1]);
    EXPECT_GT(difference / double(stereo.size() / 2), 1e-3);
}

TEST(VocoderNode, EveryCarrierAndNoiseColourSounds) {
    for (int toneIndex = 0; toneIndex <= 9; ++toneIndex) {
        for (int noiseType = 0; noiseType <= 4; ++noiseType) {
            SCOPED_TRACE(testing::Message() << "tone " << toneIndex << " noise " << noiseType);
            auto node = makeVocoder();
            node->setParameter(VocoderNode::kTone, float(toneIndex));
            node->setParameter(VocoderNode::kNoiseType, float(noiseType));
            // As noiseType runs from 0 to 4, this steps through all five chords for each tone,
            // covering them in 50 runs instead of 250.
            node->setParameter(VocoderNode::kChord, float((toneIndex + noiseType) % 5));
            node->setParameter(VocoderNode::kVibrato, 50.0f);
            node->setParameter(VocoderNode::kSibilance, 0.0f);
            std::vector<float> x = voice(kRate / 4, 2);
            runBlocks(*node, x, 2);
            double energy = 0.0;
            // Starts at the middle of the buffer, 125 ms in, so a burst at the onset alone cannot
            // satisfy the energy check.
            for (size_t i = x.size() / 2; i < x.size(); ++i) {
                ASSERT_TRUE(std::isfinite(x[i]));
                energy += double(x[i]) * x[i];
            }
            EXPECT_GT(std::sqrt(energy / double(x.size() / 2)), 1e-3);
        }
    }
}

TEST(VocoderNode, PluckedStringFollowsACarrierThatGlidesAcrossTheLine) {
    auto node = makeVocoder();
    node->setParameter(VocoderNode::kTone, 5.0f);
    std::vector<float> x = voice(kBlock, 1);
    node->process(x.data(), kBlock, 1, kRate);
    EXPECT_EQ(node->stringPeriod(), 436);  // 48000 / 110

    // Down to 50 Hz (960 samples) and up to 400 Hz (120) under full vibrato:
    // the index keeps inside the shrinking period.
    const struct {
        float carrier;
        int period;
    } steps[] = {{50.0f, 960}, {400.0f, 120}, {50.0f, 960}};
    // The steps share one node, so the string's state carries over while its period shrinks
    // eightfold and grows back.
    node->setParameter(VocoderNode::kVibrato, 100.0f);
    for (const auto& s : steps) {
        node->setParameter(VocoderNode::kCarrier, s.carrier);
        std::vector<float> y = voice(kRate / 2, 1);
        runBlocks(*node, y, 1);
        for (float v : y) ASSERT_TRUE(std::isfinite(v));
        // Half a second lets the glide arrive. The 4 % margin, 38 samples at 960 and about 5 at
        // 120, leaves room for the vibrato still moving the period.
        EXPECT_NEAR(node->stringPeriod(), s.period, s.period * 0.04);
    }
}

TEST(VocoderNode, ChordsReachTheStacksAndNotTheSingleOscillators) {
    for (int toneIndex = 0; toneIndex <= 9; ++toneIndex) {
        SCOPED_TRACE(toneIndex);
        // The remaining tones 4, 5, 6 and 9 must give byte-identical output whichever chord is
        // set.
        const bool stack = toneIndex <= 3 || toneIndex == 7 || toneIndex == 8;
        std::vector<float> outputs[2];
        for (int chord : {0, 4}) {
            auto node = makeVocoder();
            node->setParameter(VocoderNode::kTone, float(toneIndex));
            node->setParameter(VocoderNode::kChord, float(chord));
            node->setParameter(VocoderNode::kNoise, 0.0f);
            // Maps chord 0 to slot 0 and chord 4 to slot 1.
            std::vector<float>& x = outputs[chord / 4];
            x = voice(kRate / 8, 1);
            runBlocks(*node, x, 1);
        }
        EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(), outputs[0].size() * 4) != 0, stack);
    }
}

}  // namespace vocoder_node_test
