// The sample bed: its default bed and gain, reading the recordings at their
// own rate, sound changes, the random events, the silent level that stops the
// node's clock, and adding the bed to every channel.
#include "engine/dsp/synthesis/sample_bed_node.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/synthesis/sample_bed_sound.h"
#include "tests/dsp/dynamics/block_runner.h"

namespace sample_bed_node_test {

using namespace dynamics_test;

namespace {

std::unique_ptr<SampleBedNode> makeBed() {
    std::unique_ptr<DspNode> node = makeDspNode(SampleBedNode::kType, 1);
    return std::unique_ptr<SampleBedNode>(static_cast<SampleBedNode*>(node.release()));
}

std::vector<float> silence(int frames, int channels) { return std::vector<float>(size_t(frames) * size_t(channels), 0.0f); }

float recorded(BedRecording which, double position) {
    const SampleBedSound& s = sampleBedSound(which);
    const size_t i = size_t(position);
    const double frac = position - double(i);
    return float((s.samples[i] + (s.samples[i + 1] - s.samples[i]) * frac) / 32768.0);
}

}  // namespace

TEST(SampleBedNode, DefaultsAddBedZeroAtNineHundredthsReadAtItsOwnRate) {
    auto fresh = makeBed();
    std::vector<float> x = silence(kRate, 1);
    runBlocks(*fresh, x, 1);
    EXPECT_EQ(fresh->currentSound(), 0);
    EXPECT_NEAR(fresh->levelNow(), 0.09f, 1e-5f);
    EXPECT_FLOAT_EQ(fresh->toneNow(), 0.6f);

    // With the tone fully open the output is the recording itself, scaled:
    // half a recorded sample per output sample at 48000 Hz, one at 24000 Hz.
    const struct {
        int rate;
        double step;
    } cases[] = {{48000, 0.5}, {24000, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto node = makeBed();
        node->setParameter(SampleBedNode::kTone, 100.0f);
        std::vector<float> out = silence(c.rate, 2);
        runBlocks(*node, out, 2, kBlock, c.rate);
        int checked = 0;
        for (int n = c.rate / 2; n < c.rate; n += 7) {
            const float want = recorded(BedRecording::Bed0, n * c.step);
            ASSERT_EQ(out[size_t(n) * 2], out[size_t(n) * 2 + 1]);
            if (std::fabs(want) < 0.05f) continue;
            EXPECT_NEAR(out[size_t(n) * 2] / want, 0.09f, 0.001f) << n;
            ++checked;
        }
        EXPECT_GT(checked, 100);
    }
}

TEST(SampleBedNode, ASoundChangeFadesOutSwitchesAndStartsTheNewSoundFromItsTop) {
    auto node = makeBed();
    node->setParameter(SampleBedNode::kTone, 100.0f);
    std::vector<float> warm = silence(kRate, 1);
    runBlocks(*node, warm, 1);
    node->setParameter(SampleBedNode::kSound, 2.0f);

    // 6 ms at 48000 Hz: 288 frames of fade-out, then sound 2 from its start.
    std::vector<float> out = silence(288 * 4, 1);
    int switched = -1;
    for (int n = 0; n < 300 && switched < 0; ++n) {
        node->process(out.data() + n, 1, 1, kRate);
        if (node->currentSound() == 2) switched = n;
    }
    ASSERT_GE(switched, 287);
    ASSERT_LE(switched, 289);
    EXPECT_LT(std::fabs(out[size_t(switched) - 1]), 0.09f * 2.0f / 288.0f);
    EXPECT_FLOAT_EQ(node->loopPosition(), 0.5f);
    node->process(out.data() + switched + 1, 288 * 2, 1, kRate);
    // Fading in: frame k after the switch plays recorded sample k / 2 at k / 288 of the level.
    for (int k = 1; k < 288 * 2; k += 5) {
        const float fade = std::min(float(k) / 288.0f, 1.0f);
        EXPECT_NEAR(out[size_t(switched + k)], recorded(BedRecording::Bed2, k * 0.5) * 0.09f * fade, 1e-4f) << k;
    }
}

TEST(SampleBedNode, EventsStartAfterTheirDelaysAndEventsZeroIsSilent) {
    const int rate = 24000;  // the recordings' own rate keeps the long runs cheap
    auto quiet = makeBed();
    quiet->setParameter(SampleBedNode::kSound, 3.0f);
    quiet->setParameter(SampleBedNode::kEvents, 0.0f);
    std::vector<float> x = silence(rate * 40, 1);
    runBlocks(*quiet, x, 1, kBlock, rate);
    EXPECT_EQ(quiet->eventsStarted(), 0u);
    // After the 6 ms fade-out of the default bed, nothing at all.
    for (size_t i = rate / 100; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0f) << i;

    // Events 100 %: 14 a minute on average, 60 / 14 = 4.29 s spread 0.6..1.4
    // times, counted from the end of the last; the first 1.5 s in (after the
    // 6 ms switch from the default sound).
    auto node = makeBed();
    node->setParameter(SampleBedNode::kSound, 3.0f);
    node->setParameter(SampleBedNode::kEvents, 100.0f);
    const int block = 24;  // 1 ms
    std::vector<float> buffer(block);
    std::vector<double> gaps;
    double endedAt = 0.0, firstAt = -1.0;
    bool wasPlaying = false;
    for (int b = 0; b < 240 * 1000; ++b) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        node->process(buffer.data(), block, 1, rate);
        const double now = (b + 1) / 1000.0;
        const bool playing = node->eventPlaying();
        if (playing && !wasPlaying) {
            if (firstAt < 0) firstAt = now;
            else gaps.push_back(now - endedAt);
        }
        if (!playing && wasPlaying) endedAt = now;
        wasPlaying = playing;
    }
    EXPECT_NEAR(firstAt, 1.506, 0.002);
    ASSERT_GE(gaps.size(), 8u);
    double sum = 0.0;
    for (double g : gaps) {
        EXPECT_GE(g, 0.6 * 60.0 / 14.0 - 0.002);
        EXPECT_LE(g, 1.4 * 60.0 / 14.0 + 0.002);
        sum += g;
    }
    EXPECT_NEAR(sum / double(gaps.size()), 60.0 / 14.0, 0.8);
}

TEST(SampleBedNode, LevelZeroLeavesTheInputBitExactAndStopsTheClock) {
    auto node = makeBed();
    std::vector<float> warm = silence(kRate / 2, 2);
    runBlocks(*node, warm, 2);
    node->setParameter(SampleBedNode::kLevel, 0.0f);
    std::vector<float> decay = silence(kRate * 3 / 10, 2);  // 0.09 falls below 1e-6 in about 0.29 s
    runBlocks(*node, decay, 2);
    std::vector<float> tail = silence(kBlock, 2);
    node->process(tail.data(), kBlock, 2, kRate);

    std::vector<float> x = tone(kRate, 2, 300.0, 0.5f);
    const std::vector<float> input = x;
    const float position = node->loopPosition();
    runBlocks(*node, x, 2);
    EXPECT_EQ(std::memcmp(x.data(), input.data(), x.size() * 4), 0);
    EXPECT_EQ(node->loopPosition(), position);

    node->setParameter(SampleBedNode::kLevel, 30.0f);
    runBlocks(*node, x, 2);
    EXPECT_NE(node->loopPosition(), position);
}

TEST(SampleBedNode, TheBedIsAddedToEveryChannel) {
    for (int channels : {1, 2, 6}) {
        SCOPED_TRACE(channels);
        auto node = makeBed();
        std::vector<float> x = silence(kRate / 2, channels);
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.01f * float(i % size_t(channels));
        runBlocks(*node, x, channels);
        const int n = kRate / 2 - 1;
        const float bed = x[size_t(n) * size_t(channels)];
        EXPECT_NE(bed, 0.0f);
        for (int c = 0; c < channels; ++c)
            EXPECT_FLOAT_EQ(x[size_t(n) * size_t(channels) + size_t(c)], bed + 0.01f * float(c)) << c;
    }
}

}  // namespace sample_bed_node_test
