// The ambient beds: an untouched input at Level 0, the Level law, the mono
// and width mixes, and the dip a type switch makes.
#include "engine/dsp/synthesis/ambient_bed_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ambient_bed_node_test {

namespace {
constexpr int kRate = 48000;
constexpr int kBlock = 480;

// Processes interleaved audio in place, so callers that need the input afterwards keep a copy. The
// final call is shorter when the length is not a multiple of kBlock.
void runBlocks(AmbientNode& node, std::vector<float>& x, int channels) {
    const int frames = int(x.size()) / channels;
    for (int at = 0; at < frames; at += kBlock)
        node.process(x.data() + size_t(at) * size_t(channels), std::min(kBlock, frames - at), channels, kRate);
}

// A sine over the interleaved index, so neighbouring channels hold slightly different values and a
// swap or mix of them would show. Its 0.25 peak stays well under the soft clip's knee at 0.7.
std::vector<float> rampInput(int frames, int channels) {
    std::vector<float> x(size_t(frames) * size_t(channels));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.25f * std::sin(0.01f * float(i));
    return x;
}
}  // namespace

TEST(AmbientNode, SoftClipIsLinearToPointSevenThenBends) {
    // Above the knee the expected value is 0.7 + 0.3 * tanh((x - 0.7) / 0.3): an input of 1.0
    // gives tanh(1), so about 0.928, and negative inputs mirror it.
    const struct {
        float in, out;
    } cases[] = {
        {0.0f, 0.0f}, {0.5f, 0.5f}, {-0.7f, -0.7f}, {1.0f, 0.7f + 0.3f * std::tanh(1.0f)},
        {-1.0f, -0.7f - 0.3f * std::tanh(1.0f)},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(ambientSoftClip(c.in), c.out) << c.in;
    EXPECT_LT(ambientSoftClip(3.0f), 1.0f);
    EXPECT_LE(ambientSoftClip(1e30f), 1.0f);  // single precision rounds the knee's top to 1 at most
}

TEST(AmbientNode, LevelZeroPassesTheInputBitExactOnceFaded) {
    AmbientNode node(1);
    // The input is silent, so whatever is non-zero afterwards was added by the node.
    std::vector<float> warm(size_t(kRate) * 2, 0.0f);
    runBlocks(node, warm, 2);
    EXPECT_GT(std::fabs(warm.back()), 0.0f);  // the bed is playing
    node.setParameter(AmbientNode::kLevel, 0.0f);
    // A second of silence lets the level fade finish. The gain has to arrive at exactly zero,
    // because the comparison below is for equality, not closeness.
    std::vector<float> fading(size_t(kRate) * 2, 0.0f);
    runBlocks(node, fading, 2);
    const std::vector<float> in = rampInput(kRate / 2, 2);
    std::vector<float> out = in;
    runBlocks(node, out, 2);
    EXPECT_EQ(out, in);
}

TEST(AmbientNode, TheBedGainIsTheSquareOfLevel) {
    // Two nodes with the same seeds generate the same bed; only the gain differs.
    for (float type : {1.0f, 3.0f, 6.0f}) {
        SCOPED_TRACE(type);
        AmbientNode full(1), half(1);
        for (AmbientNode* n : {&full, &half}) n->setParameter(AmbientNode::kTypeParam, type);
        full.setParameter(AmbientNode::kLevel, 100.0f);
        half.setParameter(AmbientNode::kLevel, 50.0f);
        // b copies a while a is still silent, so both nodes get the same zero input.
        std::vector<float> a(size_t(kRate) * 2, 0.0f), b = a;
        runBlocks(full, a, 2);
        runBlocks(half, b, 2);
        // Half of full Level gives 0.5 * 0.5 = 0.25 of the gain. The first half second is skipped
        // so that a gain still settling is not compared. The ratio holds only while the louder bed
        // stays in the soft clip's linear range.
        for (size_t i = a.size() / 2; i < a.size(); ++i) ASSERT_NEAR(b[i], 0.25f * a[i], 1e-6f) << i;
    }
}

TEST(AmbientNode, MonoIsTheLeftBedAndWidthMixesSumAndDifference) {
    // Quiet enough to stay under the soft clip's knee, so the mixes are linear.
    auto run = [](int channels, float width) {
        // A new node with the same seed for each run makes the beds identical, so the outputs
        // differ only through channel count and width.
        AmbientNode node(1);
        node.setParameter(AmbientNode::kTypeParam, 3.0f);
        node.setParameter(AmbientNode::kWidth, width);
        std::vector<float> x(size_t(kRate / 2) * size_t(channels), 0.0f);
        runBlocks(node, x, channels);
        return x;
    };
    const std::vector<float> mono = run(1, 80.0f);
    const std::vector<float> narrow = run(2, 0.0f), wide = run(2, 100.0f);
    for (int i = 0; i < kRate / 2; ++i) {
        ASSERT_EQ(narrow[size_t(i) * 2], mono[size_t(i)]) << i;
        ASSERT_EQ(narrow[size_t(i) * 2 + 1], mono[size_t(i)]) << i;
        // At width 0 both channels equal the mono bed and add up to twice it. At width 100 they
        // add up to only √2 times it, with the difference part cancelling, so dividing by √2 gives
        // the mono bed back.
        const float sum = (wide[size_t(i) * 2] + wide[size_t(i) * 2 + 1]) / std::sqrt(2.0f);
        ASSERT_NEAR(sum, mono[size_t(i)], 1e-5f) << i;
    }
}

TEST(AmbientNode, ATypeSwitchDipsToSilenceForTwelveMillisecondsWithoutAJump) {
    const struct {
        float from, to;
    } cases[] = {{3, 4}, {1, 6}, {6, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        AmbientNode node(1);
        node.setParameter(AmbientNode::kTypeParam, c.from);
        node.setParameter(AmbientNode::kLevel, 100.0f);
        std::vector<float> before(size_t(kRate) * 2, 0.0f);
        runBlocks(node, before, 2);
        float peak = 0.0f;
        // The old bed's settled peak, over both channels, scales the fade limit below.
        for (size_t i = before.size() / 2; i < before.size(); ++i) peak = std::max(peak, std::fabs(before[i]));

        node.setParameter(AmbientNode::kTypeParam, c.to);
        std::vector<float> after(size_t(kRate) * 2, 0.0f);
        runBlocks(node, after, 2);
        // 6 ms (288 frames) down, silence at the switch, 6 ms back up: the bed
        // stays inside the fade's envelope.
        for (int j = 0; j < 576; ++j) {
            // Falls from 287/288 at j = 0 to 0 at j = 287, then climbs back to 1 at j = 575.
            const float envelope = std::fabs(1.0f - float(j + 1) / 288.0f);
            // The new bed may peak differently from the old one, hence the 5 % margin and the
            // floors for very quiet beds.
            ASSERT_LE(std::fabs(after[size_t(j) * 2]), envelope * 1.05f * std::max(peak, 1e-3f) + 1e-6f) << j;
        }
        float nearest = 1.0f;
        // Allows the silent frame to land a few frames either side of 287, but it must be exactly
        // zero.
        for (int j = 285; j <= 290; ++j) nearest = std::min(nearest, std::fabs(after[size_t(j) * 2]));
        EXPECT_EQ(nearest, 0.0f);
        float later = 0.0f;
        for (size_t i = after.size() / 2; i < after.size(); ++i) later = std::max(later, std::fabs(after[i]));
        EXPECT_GT(later, 0.0f);
    }
}

}  // namespace ambient_bed_node_test
