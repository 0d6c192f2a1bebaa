/*
 * Checks the 240-frame fade that hides the jump in a channel's signal when its rack is edited. The
 * first test works on the fade state alone: a pass without an edit lets it hold the last frame,
 * arming starts the count, and later passes lead from the held frame to the new signal. The second
 * applies rack commands to an engine and reads which channels' fades they armed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/control/apply_command.h"
#include "engine/core/control/command_step.h"
#include "engine/core/channels/rack_edit_fade.h"
#include "tests/core/test_node.h"

namespace rack_edit_fade_test {

namespace {

// Stereo blocks of a constant frame.
std::vector<float> constantBlock(uint32_t frames, float left, float right) {
    std::vector<float> block;
    for (uint32_t f = 0; f < frames; ++f) {
        block.push_back(left);
        block.push_back(right);
    }
    return block;
}

TEST(RackEditFade, FadesFromTheLastFrameToTheNewChainHoweverThePassesSplitIt) {
    // Each row lists the block sizes of successive passes, all adding up to at least 240 frames.
    // {1, 239, 10} ends the fade exactly on a block boundary, {480} in the middle of a block.
    const std::vector<std::vector<uint32_t>> splits = {{240}, {100, 200}, {1, 239, 10}, {480}, {16, 16, 300}};
    for (const std::vector<uint32_t>& split : splits) {
        SCOPED_TRACE(testing::PrintToString(split));
        RackEditFade fade;
        std::vector<float> before = constantBlock(64, 0.1f, -0.1f);
        // Only frame 63 differs from the rest of the block, so a fade that starts from 0.4 must
        // have held the very last frame.
        before[126] = 0.4f;
        before[127] = -0.4f;
        applyRackEditFade(fade, before.data(), 64, 2);
        EXPECT_EQ(before[126], 0.4f) << "no fade without an edit";
        EXPECT_EQ(before[0], 0.1f);

        armRackEditFade(fade);
        std::vector<float> out;
        for (uint32_t frames : split) {
            std::vector<float> block = constantBlock(frames, -0.3f, 0.3f);
            applyRackEditFade(fade, block.data(), frames, 2);
            out.insert(out.end(), block.begin(), block.end());
        }
        // From 0.4 to -0.3 is 0.7, spread over 240 equal steps of about 0.0029; the rest is room
        // for rounding.
        const float step = 0.7f / 240.0f + 1e-6f;
        // The first faded frame has already moved one step: 0.4 - 0.0029 is about 0.3971.
        EXPECT_NEAR(out[0], 0.4f + (-0.3f - 0.4f) / 240.0f, 1e-6f);
        EXPECT_NEAR(out[1], -0.4f + (0.3f + 0.4f) / 240.0f, 1e-6f);
        for (size_t i = 2; i < out.size(); ++i) EXPECT_LE(std::fabs(out[i] - out[i - 2]), step) << i / 2;
        for (size_t f = 239; f < out.size() / 2; ++f) {
            ASSERT_EQ(out[2 * f], -0.3f) << f;
            ASSERT_EQ(out[2 * f + 1], 0.3f) << f;
        }
        EXPECT_EQ(fade.remaining, 0u);
        EXPECT_EQ(fade.held[0], -0.3f) << "the last frame is kept for the next edit";
    }
}

TEST(RackEditFade, OnlyAnEditThatChangesTheRackArmsItsChannel) {
    auto engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                                std::vector<DeviceInfo>{});
    CommandStep step;
    CommandContext context;
    context.mix = &engine->mix;
    context.retirement = &engine->retirement;
    context.published = &engine->published;
    context.gathering = &step.gathering;
    context.spare = &step.spare;
    auto apply = [&](EngineCommand command) { applyCommand(context, command); };
    // Reports the channels with a fade pending and clears every counter, so each call shows only
    // what was armed since the one before.
    auto armed = [&] {
        std::vector<uint32_t> channels;
        for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
            if (engine->mix.mixSide.rackFades[c].remaining > 0) channels.push_back(c);
            engine->mix.mixSide.rackFades[c].remaining = 0;
        }
        return channels;
    };
    // Placed in the rack directly and not by a command, so the setup itself arms nothing.
    engine->mix.channels[2].rack.push_back(makeTestNode(5));

    apply(EngineCommand::RemoveNode{2, 99, nullptr});
    EXPECT_EQ(armed(), std::vector<uint32_t>{}) << "an absent id";
    apply(EngineCommand::AddNode{2, 0, makeTestNode(5)});
    EXPECT_EQ(armed(), std::vector<uint32_t>{}) << "a refused duplicate";
    apply(EngineCommand::SetBypass{2, 5, 1});
    EXPECT_EQ(armed(), std::vector<uint32_t>{}) << "bypass keeps its timing and needs no fade";
    apply(EngineCommand::RemoveNode{2, 5, nullptr});
    EXPECT_EQ(armed(), std::vector<uint32_t>{2});
    apply(EngineCommand::AddNode{4, 0, makeTestNode(6)});
    EXPECT_EQ(armed(), std::vector<uint32_t>{4});
}

}  // namespace

}  // namespace rack_edit_fade_test
