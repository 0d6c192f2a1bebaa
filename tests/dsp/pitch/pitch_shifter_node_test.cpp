// The pitch shifter node: its latency, the aligned dry path, the pitch it
// produces, the formant shift, telemetry and real-time safety.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/pitch/pitch_shifter_node.h"
#include "tests/support/pitch_estimate.h"
#include "tests/support/voiced_signal.h"

namespace pitch_shifter_node_test {

namespace {

constexpr int kRate = 48000;
// At 48 kHz this is 10 ms. Signal lengths in these tests are multiples of it, because the helper
// below handles whole blocks only.
constexpr int kBlock = 480;

// Node id 7 comes back in the telemetry test. The rate given here matters to every later call:
// blocks at a different rate pass through untouched and report no latency.
std::unique_ptr<PitchShifterNode> makeShifter() {
    auto node = std::make_unique<PitchShifterNode>(7);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}

// Runs a mono signal through the node in 480-frame blocks.
std::vector<float> runMono(PitchShifterNode& node, std::vector<float> signal) {
    // The signal arrives by value and is processed in place, so the caller's copy stays available
    // as the reference. A tail shorter than 480 frames would be returned unprocessed; 72000
    // samples make exactly 150 blocks.
    for (size_t at = 0; at + kBlock <= signal.size(); at += kBlock) node.process(signal.data() + at, kBlock, 1, kRate);
    return signal;
}

// Interleaves `channels` copies of a ramp-like signal, each channel offset.
std::vector<float> interleavedNoise(int frames, int channels) {
    std::vector<float> x(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    uint32_t seed = 12345;
    for (float& v : x) {
        // The fixed seed makes equal arguments give equal noise, and unsigned overflow wraps by
        // definition. Each sample of every channel is a new draw, so swapped channels or a delay
        // one frame off would show.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, less 2^23, span -2^23 to 2^23 - 1, which a float holds exactly;
        // dividing by 2^24 gives -0.5 up to just under 0.5.
        v = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 24);
    }
    return x;
}

}  // namespace

TEST(PitchShifterNode, LatencyIsZeroUntilTheFirstBlockThenFollowsTheQuality) {
    const struct {
        int quality, latency;
    } cases[] = {{0, 1250}, {1, 2500}, {2, 5000}, {3, 3750}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        auto node = makeShifter();
        node->setParameter(PitchShifterNode::kQuality, float(c.quality));
        // Setting the quality alone does not configure the node; the first processed block does.
        EXPECT_EQ(node->latencySamples(kRate), 0);
        std::vector<float> block(kBlock, 0.1f);
        node->process(block.data(), kBlock, 1, kRate);
        EXPECT_EQ(node->latencySamples(kRate), c.latency);
        // The latency belongs to the prepared rate, so a query at another rate gets 0.
        EXPECT_EQ(node->latencySamples(44100), 0);
        NodeTelemetry t;
        ASSERT_TRUE(node->snapshotTelemetry(t));
        // For quality 0 this is 1250 x 1000 / 48000, about 26.04 ms.
        EXPECT_NEAR(t.pitchShifterLatencyMs, c.latency * 1000.0f / kRate, 1e-3f);
    }
}

TEST(PitchShifterNode, AtMixZeroTheOutputIsTheInputDelayedByTheLatency) {
    for (int channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        auto node = makeShifter();
        // A pitch shift is set on purpose: with the mix at zero, any shifted signal leaking into
        // the output would break the exact comparison.
        node->setParameter(PitchShifterNode::kPitch, 7.0f);
        node->setParameter(PitchShifterNode::kMix, 0.0f);
        const int frames = kBlock * 20;
        const std::vector<float> in = interleavedNoise(frames, channels);
        std::vector<float> out = in;
        for (int at = 0; at < frames; at += kBlock)
            node->process(out.data() + size_t(at) * size_t(channels), kBlock, channels, kRate);
        const int latency = node->latencySamples(kRate);
        // No quality was set, so this also pins the default to the latency of quality 1.
        ASSERT_EQ(latency, 2500);
        for (int i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c) {
                const size_t at = size_t(i) * size_t(channels) + size_t(c);
                // Only the first two channels go through the dry delay; a third passes straight
                // through, undelayed.
                const bool delayed = c < 2;
                // Stepping back latency x channels stays on the same channel: in stereo, frame
                // 2500 of channel 1 is index 5001 and reads index 1. The test on i comes first
                // because the unsigned index would wrap below zero.
                const float want = !delayed ? in[at] : (i < latency ? 0.0f : in[at - size_t(latency) * size_t(channels)]);
                ASSERT_EQ(out[at], want) << "frame " << i << " channel " << c;
            }
        }
    }
}

// Setting the quality it already has (1.4 rounds to 1) keeps the dry line
// running; a real change restarts it from silence at the new latency.
TEST(PitchShifterNode, OnlyARealQualityChangeReconfigures) {
    auto node = makeShifter();
    node->setParameter(PitchShifterNode::kMix, 0.0f);
    const int frames = kBlock * 16;
    const std::vector<float> in = interleavedNoise(frames, 1);
    std::vector<float> out = in;
    for (int at = 0; at < frames; at += kBlock) {
        // By frame 3840 the 2500-frame delay is full of signal, so a restart here would put zeros
        // into the output and fail the loop below.
        if (at == kBlock * 8) node->setParameter(PitchShifterNode::kQuality, 1.4f);
        node->process(out.data() + at, kBlock, 1, kRate);
    }
    for (int i = 2500; i < frames; ++i) ASSERT_EQ(out[size_t(i)], in[size_t(i - 2500)]) << i;

    node->setParameter(PitchShifterNode::kQuality, 2.0f);
    std::vector<float> more = in;
    // The line held live noise until now, so 480 exact zeros can only mean that its history was
    // dropped.
    node->process(more.data(), kBlock, 1, kRate);
    EXPECT_EQ(node->latencySamples(kRate), 5000);
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(more[size_t(i)], 0.0f);
}

// Going from one to two channels switches to the stereo stretcher of the
// same quality: same latency, and the dry lines restart from silence.
TEST(PitchShifterNode, SwitchingToStereoRestartsTheDryLines) {
    auto node = makeShifter();
    node->setParameter(PitchShifterNode::kMix, 0.0f);
    std::vector<float> mono = interleavedNoise(kBlock * 8, 1);
    // The returned audio is not needed. The run is there to fill the delay with 3840 mono frames,
    // which would surface in the stereo output if they survived the switch.
    runMono(*node, mono);
    const std::vector<float> in = interleavedNoise(kBlock * 8, 2);
    std::vector<float> out = in;
    for (int b = 0; b < 8; ++b) node->process(out.data() + b * kBlock * 2, kBlock, 2, kRate);
    ASSERT_EQ(node->latencySamples(kRate), 2500);
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t frame = i / 2;
        ASSERT_EQ(out[i], frame < 2500 ? 0.0f : in[i - 2500 * 2]) << i;
    }
}

TEST(PitchShifterNode, PreparedAt44100TheFastestQualityReports1147) {
    auto node = std::make_unique<PitchShifterNode>(1);
    node->sampleRate = 44100;
    node->prepare(44100);
    node->setParameter(PitchShifterNode::kQuality, 0.0f);
    std::vector<float> block(kBlock, 0.1f);
    node->process(block.data(), kBlock, 1, 44100);
    // Plain scaling of the 48 kHz figure would give 1250 x 44100 / 48000 = 1148.4, so the expected
    // value has to be pinned for this rate separately.
    EXPECT_EQ(node->latencySamples(44100), 1147);
    EXPECT_EQ(node->latencySamples(kRate), 0);
}

TEST(PitchShifterNode, AnOctaveUpTurnsA220HzSineInto440Hz) {
    auto node = makeShifter();
    node->setParameter(PitchShifterNode::kPitch, 12.0f);
    const std::vector<float> out = runMono(*node, sineSignal(kRate, kRate * 3 / 2, 220.0));
    const double f = medianPitchHz(out, kRate / 2, kRate, kRate);
    // Twelve semitones double the frequency, and 4.4 Hz is one percent of the target, about 17
    // cents.
    EXPECT_NEAR(f, 440.0, 4.4);
}

// A voice up a fifth lands within 1% of the target at every quality. Quality
// 0's 1000-sample frames barely resolve a voice's harmonics: its phase locking
// keeps them apart only with the fundamental hint (what the autotune node
// gives it), so it runs hinted here.
TEST(PitchShifterNode, AVoiceUpAFifthHasTheTargetFundamental) {
    const struct {
        int quality;
        double f0;
        float hintHz;
    } cases[] = {{1, 140.0, 0.0f}, {2, 140.0, 0.0f}, {3, 140.0, 0.0f}, {0, 140.0, 140.0f}, {0, 220.0, 220.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " f0 " << c.f0);
        // Seven equal-tempered semitones are a ratio of about 1.498, so 140 Hz becomes 209.8 Hz
        // and 220 Hz becomes 329.6 Hz.
        const double target = c.f0 * std::pow(2.0, 7.0 / 12.0);
        auto node = makeShifter();
        node->setParameter(PitchShifterNode::kPitch, 7.0f);
        node->setParameter(PitchShifterNode::kQuality, float(c.quality));
        // The cases with 0 run without a hint.
        node->setFundamentalHintHz(c.hintHz);
        const std::vector<float> voice = voicedSignal(kRate, kRate * 3 / 2, [&](int) { return c.f0; }, vowelA());
        const std::vector<float> out = runMono(*node, voice);
        // A neighbouring semitone is about 6% away, so one percent cannot accept the wrong note.
        EXPECT_NEAR(medianPitchHz(out, kRate / 2, kRate, kRate), target, target * 0.01);
    }
}

TEST(PitchShifterNode, AFormantShiftAloneKeepsTheFundamental) {
    const double f0 = 150.0;
    const std::vector<float> voice = voicedSignal(kRate, kRate * 3 / 2, [&](int) { return f0; }, vowelA());
    for (float formant : {-5.0f, 5.0f}) {
        SCOPED_TRACE(formant);
        auto node = makeShifter();
        node->setParameter(PitchShifterNode::kFormant, formant);
        const std::vector<float> out = runMono(*node, voice);
        EXPECT_NEAR(medianPitchHz(out, kRate / 2, kRate, kRate), f0, f0 * 0.01);
        // The envelope really moved: the band nearest the first formant changes level.
        NodeTelemetry t;
        node->snapshotTelemetry(t);
        float moved = 0.0f;
        // Takes the largest change over the 32 envelope bands. Without this check, a node that
        // ignored the formant parameter would still pass the pitch test above.
        for (int k = 0; k < 32; ++k) moved = std::max(moved, std::fabs(t.pitchShifterOutEnvDb[k] - t.pitchShifterInEnvDb[k]));
        EXPECT_GT(moved, 3.0f);
    }
}

TEST(PitchShifterNode, TelemetryFollowsTheInput) {
    auto node = makeShifter();
    node->setParameter(PitchShifterNode::kPitch, 12.0f);
    runMono(*node, sineSignal(kRate, kRate / 2, 220.0, 1.0f));
    NodeTelemetry t;
    ASSERT_TRUE(node->snapshotTelemetry(t));
    EXPECT_EQ(t.nodeId, 7u);
    EXPECT_EQ(t.type, 15);
    EXPECT_EQ(t.pitchShifterVoiced, 1.0f);
    EXPECT_NEAR(t.pitchShifterF0Hz, 220.0f, 3.0f);
    EXPECT_NEAR(t.pitchShifterOutF0Hz, 440.0f, 6.0f);
    EXPECT_NEAR(t.pitchShifterInDb, 0.0f, 0.1f);
    // 16 harmonics of 440 Hz: 16 x 440 < 0.45 x 48000, so all are measured,
    // and the first one carries the shifted sine (about 13 dB down: the
    // formant correction keeps a lone sine's envelope where it was).
    EXPECT_GT(t.pitchShifterHarmonicDb[0], -15.0f);
    // Index 2 is the third harmonic, 1320 Hz, where a lone shifted sine should have next to
    // nothing.
    EXPECT_LT(t.pitchShifterHarmonicDb[2], t.pitchShifterHarmonicDb[0] - 20.0f);

    // Silence: floors, unvoiced, and the last voiced fundamental kept.
    runMono(*node, std::vector<float>(kRate / 2, 0.0f));
    node->snapshotTelemetry(t);
    EXPECT_EQ(t.pitchShifterVoiced, 0.0f);
    // The input level has its own floor of -180 dB, while the envelope bands and harmonics stop at
    // -90 dB.
    EXPECT_NEAR(t.pitchShifterInDb, -180.0f, 1e-3f);
    // A nonzero fundamental therefore does not mean that a voice is present; readers must look at
    // the voiced flag as well.
    EXPECT_NEAR(t.pitchShifterF0Hz, 220.0f, 3.0f);
    for (float db : t.pitchShifterInEnvDb) EXPECT_EQ(db, -90.0f);
    for (float db : t.pitchShifterHarmonicDb) EXPECT_EQ(db, -90.0f);
}

TEST(PitchShifterNode, HarmonicsAboveTheMeasurableRangeReadTheFloor) {
    auto node = makeShifter();
    node->setParameter(PitchShifterNode::kPitch, 24.0f);  // 440 Hz in, 1760 Hz out
    runMono(*node, sineSignal(kRate, kRate / 2, 440.0));
    NodeTelemetry t;
    node->snapshotTelemetry(t);
    // This has to stop the test on failure, because unvoiced telemetry reads the floor in every
    // harmonic and the loop would pass for the wrong reason. The twelfth harmonic, 21120 Hz, is
    // still under the 21600 Hz limit; the thirteenth, 22880 Hz, is not.
    ASSERT_EQ(t.pitchShifterVoiced, 1.0f);
    // 13 x 1760 Hz exceeds 0.45 x 48000.
    for (int h = 13; h <= 16; ++h) EXPECT_EQ(t.pitchShifterHarmonicDb[h - 1], -90.0f) << h;
}

TEST(PitchShifterNode, NonFiniteInputIsCountedAndReplaced) {
    auto node = makeShifter();
    std::vector<float> signal = sineSignal(kRate, kRate / 2, 220.0);
    signal[1000] = NAN;
    signal[2000] = INFINITY;
    const std::vector<float> out = runMono(*node, signal);
    // The two bad samples fall in different blocks, so the count has to accumulate across calls.
    EXPECT_EQ(node->rejectedSamples, 2u);
    // At the default latency of 2500 the sample at 2000 would emerge near 4500, inside the checked
    // range. Running on to the end also catches a bad value that lingers in the node's state.
    for (size_t i = 4000; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

TEST(PitchShifterNode, BlocksAtAnotherRatePassUnchanged) {
    auto node = makeShifter();
    std::vector<float> block = sineSignal(44100, kBlock, 300.0);
    const std::vector<float> before = block;
    node->process(block.data(), kBlock, 1, 44100);
    EXPECT_EQ(block, before);
    // Zero is the matching report for a block that came out undelayed.
    EXPECT_EQ(node->latencySamples(44100), 0);
}

TEST(PitchShifterNode, RunsWithoutAllocatingThroughQualityAndChannelChanges) {
    auto node = makeShifter();
    node->setParameter(PitchShifterNode::kPitch, 5.0f);
    std::vector<float> mono = voicedSignal(kRate, kBlock * 40, [](int) { return 130.0; }, vowelA());
    // Both signals are built before the audit opens, so the test's own vectors are not counted.
    std::vector<float> stereo = interleavedNoise(kBlock * 8, 2);
    node->process(mono.data(), kBlock, 1, kRate);  // first block configures outside the audit
    AllocAuditTarget target;
    {
        // The inner braces close the scope before the counters are read.
        AllocAuditScope scope(&target);
        // Block 0 has already been processed. The parameter changes fall between audited blocks,
        // so the work they trigger in processing is counted too.
        for (int b = 1; b < 40; ++b) {
            if (b == 10) node->setParameter(PitchShifterNode::kQuality, 3.0f);
            if (b == 20) node->setParameter(PitchShifterNode::kFormant, -3.0f);
            if (b == 30) node->setFundamentalHintHz(130.0f);
            node->process(mono.data() + b * kBlock, kBlock, 1, kRate);
        }
        for (int b = 0; b < 8; ++b) node->process(stereo.data() + b * kBlock * 2, kBlock, 2, kRate);
    }
    EXPECT_EQ(target.events.load(), 0u);
    // Shows that the audit really ran; zero events alone would also be the result if nothing had
    // been watching.
    EXPECT_EQ(target.scopes.load(), 1u);
}

TEST(PitchShifterNode, TheFactoryMakesTypeFifteenReadyAt48k) {
    std::unique_ptr<DspNode> node = makeDspNode(15, 3);
    // The test never sets a rate or calls prepare, so the processing below relies on the factory
    // having done both.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type(), 15);
    EXPECT_EQ(node->sampleRate, 48000u);
    EXPECT_EQ(node->maxLatencySamples(), 8192);
    // One ring of 8192 samples for each of the two delayed channels, which leaves room for the
    // longest 48 kHz latency, 5000.
    EXPECT_EQ(node->dryRing.size(), 2u * 8192u);
    std::vector<float> block(kBlock, 0.2f);
    node->process(block.data(), kBlock, 1, kRate);
    EXPECT_EQ(node->latencySamples(kRate), 2500);
}

}  // namespace pitch_shifter_node_test
