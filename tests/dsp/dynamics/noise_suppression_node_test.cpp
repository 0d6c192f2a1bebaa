// The RNNoise suppressor: its per-sample arithmetic bit for bit, pass-through
// off 48 kHz, block-size independence, one measured delay for the dry and the
// wet path (also across bypass), the mix law and its glide, channel mapping,
// bad samples and what it removes.
#include "engine/dsp/dynamics/noise_suppression_node.h"

#include <gtest/gtest.h>
#include <rnnoise.h>

#include <cstring>
#include <limits>

#include "engine/base/alloc_audit.h"
#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/dsp/node_telemetry_json.h"
#include "tests/dsp/dynamics/block_runner.h"
#include "tests/dsp/dynamics/voice_signals.h"

namespace noise_suppression_node_test {

using namespace dynamics_test;

namespace {

constexpr int kLatency = NoiseSuppressionNode::kLatency;

// The identifier 7 comes back as nodeId in the telemetry and in the JSON text checked below. The
// mix is set before any block, so the node starts at it without a glide.
std::unique_ptr<DspNode> makeSuppressor(float mixPercent = 100.0f) {
    std::unique_ptr<DspNode> node = makeDspNode(NoiseSuppressionNode::kType, 7);
    node->setParameter(NoiseSuppressionNode::kMix, mixPercent);
    return node;
}

// Two seconds of syllables over noise, the channels differing.
std::vector<float> noisyVoiceStereo(int frames) {
    const std::vector<float> voice = voicedSyllables(frames, 0.5f);
    // Different seeds keep the two noises independent, and the voice is weaker on the right, so
    // swapped or merged channels are noticeable.
    const std::vector<float> left = whiteNoise(frames, 0.05f, 1);
    const std::vector<float> right = whiteNoise(frames, 0.05f, 2);
    std::vector<float> x(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        x[2 * size_t(i)] = voice[size_t(i)] + left[size_t(i)];
        x[2 * size_t(i) + 1] = 0.8f * voice[size_t(i)] + right[size_t(i)];
    }
    return x;
}

NodeTelemetry telemetryOf(DspNode& node) {
    NodeTelemetry t;
    EXPECT_TRUE(node.snapshotTelemetry(t));
    return t;
}

// The range is half-open, in samples, and must not be empty, since the sum is divided by its
// length. The added 1e-30 makes silence read as -300 dB instead of minus infinity.
double rmsDb(const std::vector<float>& x, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return 10.0 * std::log10(sum / double(to - from) + 1e-30);
}

// The strict comparison keeps the earliest of equal peaks. `from` has to be a valid index, because
// it is the first candidate.
int loudestAfter(const std::vector<float>& x, int from) {
    int best = from;
    for (int i = from; i < int(x.size()); ++i)
        if (std::fabs(x[size_t(i)]) > std::fabs(x[size_t(best)])) best = i;
    return best;
}

}  // namespace

// One node runs at all three rates in turn, so a previous rate must leave nothing behind that
// alters the next. The comparison is byte for byte.
TEST(NoiseSuppressionNode, AnyRateButFortyEightKilohertzPassesUntouchedWithoutLatency) {
    std::unique_ptr<DspNode> node = makeSuppressor();
    EXPECT_EQ(node->latencySamples(48000), kLatency);
    EXPECT_EQ(node->maxLatencySamples(), kLatency);
    for (int rate : {44100, 96000, 16000}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(node->latencySamples(rate), 0);
        const std::vector<float> in = noisyVoiceStereo(rate / 2);
        std::vector<float> out = in;
        runBlocks(*node, out, 2, kBlock, rate);
        EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
    }
}

TEST(NoiseSuppressionNode, BlockSizeNeverChangesTheOutput) {
    const std::vector<float> in = noisyVoiceStereo(kRate * 2);
    // A mix of 70 puts both the dry and the wet path into the output, so a timing slip in either
    // one shows.
    std::unique_ptr<DspNode> reference = makeSuppressor(70.0f);
    std::vector<float> want = in;
    runBlocks(*reference, want, 2, 480);
    const NodeTelemetry wantTelemetry = telemetryOf(*reference);
    // The model works on frames of 480. These block sizes go down to a single sample, end in the
    // middle of a model frame, or span more than two of them in one call.
    for (int block : {1, 100, 1000, 333}) {
        SCOPED_TRACE(block);
        std::unique_ptr<DspNode> node = makeSuppressor(70.0f);
        std::vector<float> got = in;
        runBlocks(*node, got, 2, block);
        ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
        const NodeTelemetry t = telemetryOf(*node);
        EXPECT_EQ(t.noiseSuppressionVad, wantTelemetry.noiseSuppressionVad);
        EXPECT_EQ(t.noiseSuppressionRemovedDb, wantTelemetry.noiseSuppressionRemovedDb);
    }
}

// The lag at which `out` matches `in` best, searched up to `maxLag`.
int bestLag(const std::vector<float>& in, const std::vector<float>& out, int maxLag) {
    int best = 0;
    double bestScore = -1.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        // Dividing by the output's energy over the same overlap keeps lags with fewer terms
        // comparable. The small starting value avoids dividing by zero on silent output.
        double dot = 0.0, energy = 1e-30;
        for (size_t i = size_t(lag); i < out.size(); ++i) {
            dot += double(out[i]) * in[i - size_t(lag)];
            energy += double(out[i]) * out[i];
        }
        // The comma makes both assignments part of the if. A later lag has to score strictly
        // higher, so the shortest of equal lags wins.
        if (dot / std::sqrt(energy) > bestScore) bestScore = dot / std::sqrt(energy), best = lag;
    }
    return best;
}

// The node's arithmetic one sample at a time, as plainly as it can be put,
// on a library state of its own: however the node arranges its loop, its
// output, meters and counts must match this bit for bit.
struct PlainSuppressor {
    // Passing nullptr selects the model built into the library. The state keeps memory between
    // frames, so sharing it with the node would disturb both.
    DenoiseState* state = rnnoise_create(nullptr);
    // `mix` moves toward `mixTarget` sample by sample; `started` marks whether the first block has
    // already set the two equal.
    float mixTarget = 1.0f, mix = 1.0f;
    bool started = false;
    // The ring holds three frames of 480 samples for two channels, which gives the dry path its
    // delay of 1440 samples, 30 ms at 48 kHz.
    float inputFrame[480] = {}, outputFrame[480] = {}, ring[3][2][480] = {};
    // `position` indexes the input frame, the output frame and the ring slot alike, which keeps
    // the dry and wet paths in step.
    int position = 0, ringFrame = 0;
    float vad = 0.0f, inputEnv[2] = {}, outputEnv = 0.0f, delayedDryEnv = 0.0f;
    uint64_t rejected = 0;

    // The struct owns the library state and would free it twice if copied; the test uses it only
    // as a local object.
    ~PlainSuppressor() { rnnoise_destroy(state); }

    // The envelope rises at once and falls toward the current level with a time constant of 480
    // samples, 10 ms. Non-finite input counts as 0, so it cannot lodge in the envelope.
    static void follow(float& env, float x) {
        const float a = std::isfinite(x) ? std::fabs(x) : 0.0f;
        env = a > env ? a : a + (env - a) * std::exp(-1.0f / 480.0f);
    }
    // Replaces a non-finite value by 0 and counts it. It is applied to the mono input and to each
    // output channel, so one bad sample can be counted twice.
    float guard(float y) {
        if (std::isfinite(y)) return y;
        ++rejected;
        return 0.0f;
    }
    void process(float* io, int frames, int channels) {
        // The first block starts at the requested mix, so a value set beforehand does not glide in
        // from 1.
        if (!started) {
            mix = mixTarget;
            started = true;
        }
        const int used = std::min(channels, 2);
        for (int i = 0; i < frames; ++i) {
            float* frame = io + size_t(i) * size_t(channels);
            // Both channels are copied before anything is written, because the output goes back
            // into the same frame.
            const float x[2] = {frame[0], channels >= 2 ? frame[1] : frame[0]};
            const float mono = channels >= 2 ? (x[0] + x[1]) / 2.0f : x[0];
            follow(inputEnv[0], x[0]);
            follow(inputEnv[1], x[1]);
            // The library works on samples in the 16-bit range, hence the division here and the
            // multiplication on the way in. `outputFrame` still holds the result of the previous
            // call, which makes the wet path one frame later.
            const float wet = outputFrame[position] / 32768.0f;
            // The step comes before the blend, so a new target already acts on its first sample.
            // The time constant is about 500 samples.
            mix += (mixTarget - mix) * 0.002f;
            float y[2];
            for (int c = 0; c < used; ++c) {
                // The old value has to be read before the new one is stored: the slot was last
                // written three frames ago, which is exactly the dry delay.
                const float dry = ring[ringFrame][c][position];
                ring[ringFrame][c][position] = x[c];
                if (c == 0) follow(delayedDryEnv, dry);
                // The guard covers the whole sum, because a bad dry value matters even at full
                // mix: infinity times 0 is NaN. The order of the operations is part of the
                // bit-for-bit comparison.
                y[c] = guard(dry * (1.0f - mix) + mix * wet);
            }
            inputFrame[position] = std::isfinite(mono) ? mono * 32768.0f : guard(mono);
            // Channels past the second repeat the second, and a mono frame gets its single value.
            for (int ch = 0; ch < channels; ++ch) frame[ch] = y[std::min(ch, used - 1)];
            follow(outputEnv, y[0]);
            // The model runs only once 480 samples are collected, whatever the block size. Its
            // result is played from the next sample on, and the ring moves to its next slot at the
            // same moment.
            if (++position == 480) {
                vad = rnnoise_process_frame(state, outputFrame, inputFrame);
                position = 0;
                ringFrame = (ringFrame + 1) % 3;
            }
        }
    }
};

// The floor of 1e-9 makes silence read as -180 dB.
float levelDb(float envelope) { return 20.0f * std::log10(std::max(envelope, 1e-9f)); }

TEST(NoiseSuppressionNode, ComputesItsArithmeticBitForBit) {
    struct Case {
        int channels, block;
    };
    for (const Case c : {Case{1, 480}, Case{2, 333}, Case{2, 1}, Case{3, 1000}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, blocks of " << c.block);
        const int frames = kRate * 2;
        // Two seconds cover about 200 model frames, so the state inside the library has time to
        // build up and would expose an early difference.
        const std::vector<float> voice = voicedSyllables(frames, 0.5f), noise = whiteNoise(frames, 0.05f);
        std::vector<float> x(size_t(frames) * size_t(c.channels));
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < c.channels; ++ch) {
                // Noise grows with the channel index, so the third channel differs from the second
                // on the way in and has to be overwritten with a copy of it.
                const float gain = ch == 1 ? 0.7f : 1.0f;
                x[size_t(i * c.channels + ch)] = gain * voice[size_t(i)] + noise[size_t(i)] * float(ch + 1);
            }
        x[size_t(3000 * c.channels)] = std::numeric_limits<float>::quiet_NaN();
        // The infinity goes into the last channel. With three channels that one is never read, so
        // it must not be counted there, while in mono and stereo it is.
        x[size_t(41000 * c.channels + c.channels - 1)] = std::numeric_limits<float>::infinity();
        x[size_t(60000 * c.channels)] = 3e38f;  // finite, but its downmix and scaling are not

        std::unique_ptr<DspNode> node = makeSuppressor(80.0f);
        PlainSuppressor plain;
        plain.mixTarget = 0.8f;
        std::vector<float> got = x, want = x;
        for (int at = 0; at < frames; at += c.block) {
            const int n = std::min(c.block, frames - at);
            // This is true for exactly one block, the first to start at or after one second: frame
            // 48000 for blocks of 480, 48285 for blocks of 333. Node and reference receive the new
            // target at the same frame.
            if (at >= kRate && at - c.block < kRate) {
                node->setParameter(NoiseSuppressionNode::kMix, 15.0f);
                plain.mixTarget = 0.15f;
            }
            node->process(got.data() + size_t(at) * size_t(c.channels), n, c.channels, kRate);
            plain.process(want.data() + size_t(at) * size_t(c.channels), n, c.channels);
        }
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
        EXPECT_EQ(node->rejectedSamples, plain.rejected);
        const NodeTelemetry t = telemetryOf(*node);
        EXPECT_EQ(t.noiseSuppressionInputLevelDbL, levelDb(plain.inputEnv[0]));
        EXPECT_EQ(t.noiseSuppressionInputLevelDbR, levelDb(plain.inputEnv[1]));
        EXPECT_EQ(t.noiseSuppressionOutputLevelDbL, levelDb(plain.outputEnv));
        // The removed amount compares the output with the delayed dry signal, not with the current
        // input, so both envelopes describe the same moment of sound.
        EXPECT_EQ(t.noiseSuppressionRemovedDb, levelDb(plain.delayedDryEnv) - levelDb(plain.outputEnv));
        EXPECT_EQ(t.noiseSuppressionVad, plain.vad);
    }
}

// RNNoise's output lags by two frames and the node plays it one frame later
// still, so the wet path lags as far as the dry ring. An impulse shows the
// dry path (and, at mix 50, that no second copy trails it); the wet path is
// measured on a voice, which RNNoise keeps where it would drop a lone click.
TEST(NoiseSuppressionNode, DryAndWetPathsShareTheReportedDelay) {
    const std::vector<float> voice = voicedSyllables(kRate, 0.5f);
    for (float mixPercent : {0.0f, 50.0f, 100.0f}) {
        SCOPED_TRACE(testing::Message() << "mix " << mixPercent);
        std::unique_ptr<DspNode> node = makeSuppressor(mixPercent);
        std::vector<float> out = voice;
        runBlocks(*node, out, 1);
        // The search reaches three times the expected lag, so a path that is a frame or more late
        // would be found and not cut off.
        EXPECT_EQ(bestLag(voice, out, 3 * kLatency), node->latencySamples(kRate));
        if (mixPercent == 100.0f) continue;
        // Frame 24000 is a multiple of 480, so the offsets put the impulse on the first, an inner
        // and the last sample of a model frame.
        for (int offset : {0, 123, 479}) {
            SCOPED_TRACE(testing::Message() << "impulse at frame position " << offset);
            node = makeSuppressor(mixPercent);
            const int at = 24000 + offset;
            std::vector<float> x(static_cast<size_t>(kRate));
            x[size_t(at)] = 0.5f;
            runBlocks(*node, x, 1);
            const int peak = loudestAfter(x, at);
            EXPECT_EQ(peak - at, node->latencySamples(kRate));
            // At mix 50 the dry copy is 0.25; the tolerance leaves room for whatever the wet path
            // adds.
            EXPECT_NEAR(x[size_t(peak)], 0.5f * (1.0f - mixPercent / 100.0f), 0.05f);
            for (int i = at; i < int(x.size()); ++i)
                if (i != peak) {
                    ASSERT_LT(std::fabs(x[size_t(i)]), 0.05f) << "sample " << i;
                }
        }
    }
}

TEST(NoiseSuppressionNode, BypassTogglesKeepTheTiming) {
    std::unique_ptr<DspNode> node = makeSuppressor(0.0f);
    const std::vector<float> in = noisyVoiceStereo(kRate);
    std::vector<float> out = in;
    for (int b = 0; b < kRate / kBlock; ++b) {
        // Seven blocks run and the next seven are bypassed, in turn. At mix 0 the node's output is
        // the delayed input itself, so running and bypassed stretches must be identical, and a gap
        // or jump at a toggle fails the exact check below.
        node->bypassed = uint8_t(b / 7 % 2);
        runDspNode(*node, out.data() + size_t(b) * kBlock * 2, kBlock, 2, kRate);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const long source = long(i) - long(kLatency) * 2;
        ASSERT_EQ(out[i], source >= 0 ? in[size_t(source)] : 0.0f) << "sample " << i;
    }

    // With the wet path on, impulses in bypassed and in running stretches
    // both leave at the latency.
    node = makeSuppressor(100.0f);
    std::vector<float> x(size_t(kRate) * 2);
    // Two impulses fall in the first running stretch and two in the bypassed one. Each also
    // leaves, 1440 frames later, before the next switch: the last one at 37440.
    const int impulses[] = {6000, 12000, 30000, 36000};
    for (int at : impulses) x[size_t(at) * 2] = x[size_t(at) * 2 + 1] = 0.5f;
    for (int b = 0; b < kRate / kBlock; ++b) {
        node->bypassed = uint8_t(b * kBlock >= 20000 && b * kBlock < 40000);
        runDspNode(*node, x.data() + size_t(b) * kBlock * 2, kBlock, 2, kRate);
    }
    std::vector<float> left(static_cast<size_t>(kRate));
    for (int i = 0; i < kRate; ++i) left[size_t(i)] = x[2 * size_t(i)];
    for (int at : impulses) {
        // The window of 3000 frames holds the delayed impulse at 1440 and ends before the next one
        // enters.
        std::vector<float> window(left.begin() + at, left.begin() + at + 3000);
        EXPECT_EQ(loudestAfter(window, 0), kLatency) << "impulse at " << at;
    }
}

// The wet signal does not depend on the mix, so runs at mix 0 and 100 give
// the dry and the wet path, and any other run must be their blend under the
// snapped-then-gliding mix.
TEST(NoiseSuppressionNode, MixBlendsTheAlignedPathsAndGlides) {
    const std::vector<float> in = noisyVoiceStereo(kRate);
    std::vector<float> dry = in, wet = in;
    // Each temporary node lives until the end of its statement, long enough for the whole run.
    runBlocks(*makeSuppressor(0.0f), dry, 2);
    runBlocks(*makeSuppressor(100.0f), wet, 2);

    std::unique_ptr<DspNode> node = makeSuppressor(25.0f);
    std::vector<float> out = in;
    const int changeAt = 20 * kBlock;
    for (int b = 0; b < kRate / kBlock; ++b) {
        // The change is made at a block boundary, just before the block, so the glide starts
        // exactly at frame `changeAt`.
        if (b * kBlock == changeAt) node->setParameter(NoiseSuppressionNode::kMix, 90.0f);
        node->process(out.data() + size_t(b) * kBlock * 2, kBlock, 2, kRate);
    }
    float mix = 0.25f;  // the first block starts at the target
    for (int i = 0; i < kRate; ++i) {
        const float target = i < changeAt ? 0.25f : 0.9f;
        // This follows the node's own recurrence, stepping before the blend. The first frame after
        // the change has a mix of 0.25 + 0.65 * 0.002 = 0.2513.
        mix += (target - mix) * 0.002f;
        for (int c = 0; c < 2; ++c) {
            const size_t k = 2 * size_t(i) + size_t(c);
            ASSERT_NEAR(out[k], dry[k] * (1.0f - mix) + mix * wet[k], 2e-6f) << "frame " << i << " channel " << c;
        }
    }
    EXPECT_FLOAT_EQ(telemetryOf(*node).noiseSuppressionMix, 0.9f);
}

TEST(NoiseSuppressionNode, ChannelsBeyondTheSecondRepeatItAndMonoWritesOneChannel) {
    const int frames = kRate / 4;
    const std::vector<float> a = whiteNoise(frames, 0.3f, 5), b = whiteNoise(frames, 0.3f, 6);
    for (int channels : {1, 2, 4}) {
        SCOPED_TRACE(channels);
        std::unique_ptr<DspNode> node = makeSuppressor(0.0f);
        std::vector<float> x(size_t(frames) * size_t(channels));
        // Every channel after the first carries `b` plus its own index, so channel 2 enters as b +
        // 2. The output has to be b + 1 on all of them, which proves that they repeat channel 1.
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c) x[size_t(i * channels + c)] = c == 0 ? a[size_t(i)] : b[size_t(i)] + float(c);
        runBlocks(*node, x, channels);
        for (int i = kLatency; i < frames; ++i) {
            const size_t src = size_t(i - kLatency);
            ASSERT_EQ(x[size_t(i * channels)], a[src]);
            for (int c = 1; c < channels; ++c) ASSERT_EQ(x[size_t(i * channels + c)], b[src] + 1.0f) << c;
        }
    }
}

TEST(NoiseSuppressionNode, BadSamplesAreCountedAndNeverReachTheOutputOrTheModel) {
    const std::vector<float> in = noisyVoiceStereo(kRate);
    std::vector<float> clean = in, bad = in;
    const size_t badFrames[] = {1000, 5000, 5001};
    // The reference has zeros where the other run has bad values. Each bad sample's partner is
    // zeroed as well, because a bad mono value is replaced as a whole; a good partner would reach
    // the model in one run only.
    for (size_t f : badFrames) clean[2 * f] = clean[2 * f + 1] = 0.0f;
    bad[2 * 1000] = std::numeric_limits<float>::quiet_NaN();
    bad[2 * 5000 + 1] = std::numeric_limits<float>::infinity();
    bad[2 * 5001] = -std::numeric_limits<float>::infinity();
    bad[2 * 1000 + 1] = bad[2 * 5000] = bad[2 * 5001 + 1] = 0.0f;

    std::unique_ptr<DspNode> reference = makeSuppressor(60.0f), node = makeSuppressor(60.0f);
    runBlocks(*reference, clean, 2);
    runBlocks(*node, bad, 2);
    // Each of the three is counted when its mono value enters and again 1440 frames later, when
    // the raw value leaves the dry delay.
    EXPECT_EQ(node->rejectedSamples, 6u) << "three bad mono values and three bad delayed channels";
    for (size_t i = 0; i < bad.size(); ++i) {
        const size_t frame = i / 2;
        // Only the channel that carried the bad value is forced to 0 at the delayed frame; its
        // neighbour has to match the reference exactly.
        const bool delayedBad = (frame == 1000 + kLatency && i % 2 == 0) ||
                                (frame == 5000 + kLatency && i % 2 == 1) || (frame == 5001 + kLatency && i % 2 == 0);
        if (delayedBad)
            ASSERT_EQ(bad[i], 0.0f) << "sample " << i;
        else
            ASSERT_EQ(bad[i], clean[i]) << "sample " << i << ": the model saw the bad values as 0";
    }
    const NodeTelemetry t = telemetryOf(*node);
    EXPECT_EQ(t.noiseSuppressionInputLevelDbL, telemetryOf(*reference).noiseSuppressionInputLevelDbL)
        << "a bad sample leaves no lasting mark on the meters";
    EXPECT_TRUE(std::isfinite(t.noiseSuppressionRemovedDb));
}

TEST(NoiseSuppressionNode, RemovesNoiseKeepsTheVoiceAndReportsIt) {
    const int frames = kRate * 4;
    const std::vector<float> voice = voicedSyllables(frames, 0.5f), noise = whiteNoise(frames, 0.05f);
    std::vector<float> x(static_cast<size_t>(frames));
    // The voice stops after two of the four seconds, so the telemetry read at the end describes
    // pure noise.
    for (int i = 0; i < frames; ++i) x[size_t(i)] = (i < frames / 2 ? voice[size_t(i)] : 0.0f) + noise[size_t(i)];
    std::unique_ptr<DspNode> node = makeSuppressor();
    std::vector<float> y = x;
    runBlocks(*node, y, 1, kBlock);
    const NodeTelemetry t = telemetryOf(*node);

    // The noise window covers the last second, leaving one second after the voice for the model to
    // settle. The voice window is the second half of the speech.
    const size_t noiseFrom = size_t(frames) * 3 / 4, voiceFrom = size_t(frames) / 4, voiceTo = size_t(frames) / 2;
    // The input windows are shifted back by the latency, so that both sides measure the same
    // stretch of sound.
    EXPECT_LT(rmsDb(y, noiseFrom, size_t(frames)), rmsDb(x, noiseFrom - kLatency, size_t(frames) - kLatency) - 40.0);
    EXPECT_NEAR(rmsDb(y, voiceFrom, voiceTo), rmsDb(x, voiceFrom - kLatency, voiceTo - kLatency), 2.0);
    EXPECT_LT(t.noiseSuppressionVad, 0.1f);
    EXPECT_GT(t.noiseSuppressionRemovedDb, 40.0f);
    EXPECT_NEAR(t.noiseSuppressionInputLevelDbL, 20.0f * std::log10(0.05f), 1.5f);
    EXPECT_EQ(t.noiseSuppressionOutputLevelDbL, t.noiseSuppressionOutputLevelDbR);
    EXPECT_FLOAT_EQ(t.noiseSuppressionLatencyMs, 30.0f);
    EXPECT_EQ(t.type, NoiseSuppressionNode::kType);
    EXPECT_EQ(t.nodeId, 7u);

    std::unique_ptr<DspNode> quiet = makeSuppressor();
    std::vector<float> silence(size_t(kRate) * 2, 0.0f);
    runBlocks(*quiet, silence, 2);
    // Both envelopes are clamped to the same floor before the subtraction, so silence gives
    // exactly 0 and not a difference of infinities.
    EXPECT_EQ(telemetryOf(*quiet).noiseSuppressionRemovedDb, 0.0f) << "both envelopes at the floor";
}

TEST(NoiseSuppressionNode, RunsWithoutAllocatingThroughMixChangesBypassAndLock) {
    std::unique_ptr<DspNode> node = makeSuppressor();
    // The node and the audio are created before the audit scope opens, so that only processing,
    // control changes and telemetry reads are counted.
    std::vector<float> x = noisyVoiceStereo(kBlock * 60);
    AllocAuditTarget target;
    {
        AllocAuditScope scope(&target);
        for (int b = 0; b < 60; ++b) {
            // The mix is gliding from block 10, bypass lasts from 20 to 24 and the lock from 30 to
            // 44, so entering and leaving each of them happens inside the audit.
            if (b == 10) node->setParameter(NoiseSuppressionNode::kMix, 30.0f);
            if (b == 20) node->bypassed = 1;
            if (b == 25) node->bypassed = 0;
            if (b == 30) requestNodeLock(*node, true);
            if (b == 45) requestNodeLock(*node, false);
            // Every seventh block is mono and every fifth has only 100 frames, which also
            // exercises channel changes and blocks that end inside a model frame. Each block stays
            // within its own stereo slot of the buffer.
            const int channels = b % 7 == 6 ? 1 : 2;
            runDspNode(*node, x.data() + size_t(b) * kBlock * 2, b % 5 == 4 ? 100 : kBlock, channels, kRate);
            NodeTelemetry t;
            readNodeTelemetry(*node, t);
        }
    }
    // The count is read after the scope has closed, so the test framework's own allocations cannot
    // enter it.
    EXPECT_EQ(target.events.load(), 0u);
}

TEST(NoiseSuppressionNode, SilenceReadsAsNothingRemovedInTheLevelsText) {
    std::unique_ptr<DspNode> node = makeSuppressor();
    std::vector<float> silence(size_t(kRate) * 2, 0.0f);
    runBlocks(*node, silence, 2);
    std::string text;
    // The whole text is compared, so field order and decimals are fixed as well: two for levels,
    // four for voice activity and mix, three for latency. The -180 dB floor keeps the values
    // finite, as JSON has no way to write infinity.
    appendNodeTelemetryJson(text, 1, telemetryOf(*node));
    EXPECT_EQ(text,
              "{\"channel\":1,\"nodeId\":7,\"type\":5,\"noiseSuppressionInputLevelDbL\":-180.00,"
              "\"noiseSuppressionInputLevelDbR\":-180.00,\"noiseSuppressionOutputLevelDbL\":-180.00,"
              "\"noiseSuppressionOutputLevelDbR\":-180.00,\"noiseSuppressionVad\":0.0000,"
              "\"noiseSuppressionRemovedDb\":0.00,\"noiseSuppressionMix\":1.0000,\"noiseSuppressionLatencyMs\":30.000}");
}

}  // namespace noise_suppression_node_test
