// Mute and solo over whole passes: solo silences the others in one 240-frame
// ramp, a muted and soloed channel is heard, short passes take longer.
#include <gtest/gtest.h>

#include "engine/core/channels/channel_gates.h"
#include "engine/core/mix/mix_thread.h"
#include "tests/core/mix_passes_on_test_thread.h"
#include "tests/core/engine_sim_fixture.h"

namespace channel_gates_test {

namespace {

TEST(ChannelGates, SoloOverridesMuteAndRampsAtMostOneStepPerPass) {
    std::array<ChannelState, 7> channels{};
    channels[3].soloed = 1;
    channels[3].muted = 1;  // muted and soloed: heard
    channels[5].muted = 1;
    const auto starts = advanceChannelGates(channels, passRamp(480));
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(starts[i], 1.0f) << i;
        EXPECT_EQ(channels[i].audibleGain, i == 3 ? 1.0f : 0.0f) << i;
    }

    channels[3].soloed = 0;  // no solo left: mute counts again
    for (int pass = 1; pass <= 3; ++pass) {
        advanceChannelGates(channels, passRamp(100));
        const float expected = pass == 3 ? 1.0f : float(pass) * 100.0f / 240.0f;
        EXPECT_NEAR(channels[0].audibleGain, expected, 1e-6f) << pass;
        EXPECT_NEAR(channels[3].audibleGain, pass == 3 ? 0.0f : 1.0f - expected, 1e-6f) << pass;
        EXPECT_EQ(channels[5].audibleGain, 0.0f);
    }
}

class ChannelGatesInPass : public EngineSimTest {};

TEST_F(ChannelGatesInPass, MuteReachesTheChannelThroughThePass) {
    auto e = newEngine();
    e->prepare(false);
    MixThreadContext context;
    setUpMixThreadOnTestThread(e->mixRecords(), context);
    e->setMute(2, true);
    for (int i = 0; i < 300 && e->mix.channels[2].audibleGain > 0.0f; ++i) runMixPass(e->mixRecords(), context, false);
    EXPECT_EQ(e->mix.channels[2].audibleGain, 0.0f);
    EXPECT_EQ(e->mix.channels[1].audibleGain, 1.0f);
    tearDownMixThread(e->mixRecords(), context);
}

}  // namespace

}  // namespace channel_gates_test
