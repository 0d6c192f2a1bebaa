// The mix thread's side of a shared microphone: a hand-over swaps the two
// channels' records while each channel keeps the audio it already holds, and
// a hand-over whose streams are not linked changes nothing.
#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"
#include "engine/core/channels/follower_channels.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"

namespace {

class FollowerChannels : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
        for (StreamState* s : {&owner, &follower}) {
            s->device.name = "{mic}";
            s->mix.openPending(2, 1024);
        }
        follower.link.secondary = true;
        follower.link.ownerChannel = 2;
        e->mix.channelInputs[2].stream = &owner;
        e->mix.channelInputs[5].stream = &follower;
        const float frames[] = {0.1f, 0.2f, 0.3f, 0.4f};
        owner.mix.pending.append(frames, 2);
    }
    void TearDown() override {
        e->mix.channelInputs[2].stream = nullptr;
        e->mix.channelInputs[5].stream = nullptr;
        e.reset();
        EngineSimTest::TearDown();
    }
    bool handOver(int from, int to) {
        StreamHandOver& h = e->handOver.streams;
        h.handoverTo.store(to);
        h.handoverFrom.store(from);
        promoteFollower(e->mix, h);
        EXPECT_EQ(h.handoverFrom.load(), -1);
        return h.handoverDone.load();
    }

    std::unique_ptr<AudioEngine> e;
    StreamState owner, follower;
};

TEST_F(FollowerChannels, HandOverGivesTheFollowerTheStreamAndKeepsEachChannelsAudio) {
    linkFollower(e->mix, 2, 5);
    ASSERT_EQ(owner.link.follower, &follower);
    ASSERT_EQ(follower.mix.pending.frames(), 2u) << "the follower starts at the owner's length";
    const float fresh[] = {0.5f, 0.6f};
    owner.mix.pending.append(fresh, 1);
    copyToFollower(e->mix, owner, 1);
    ASSERT_EQ(follower.mix.pending.frames(), 3u);
    EXPECT_EQ(follower.mix.pending.data()[4], 0.5f);
    follower.mix.pending.data()[4] = -1.0f;  // the follower's own processing

    ASSERT_TRUE(handOver(2, 5));
    EXPECT_EQ(e->mix.channelInputs[5].stream, &owner);
    EXPECT_EQ(e->mix.channelInputs[2].stream, &follower);
    EXPECT_EQ(owner.link.follower, nullptr);
    EXPECT_FALSE(owner.link.secondary);
    EXPECT_EQ(e->mix.channelInputs[5].stream->mix.pending.data()[4], -1.0f) << "channel 5 keeps what it processed";
    EXPECT_EQ(e->mix.channelInputs[2].stream->mix.pending.data()[4], 0.5f);
}

TEST_F(FollowerChannels, AHandOverOfUnlinkedStreamsIsRefused) {
    struct Case {
        int from, to;
        bool link;
    };
    for (const Case c : {Case{2, 5, false}, Case{5, 2, true}, Case{2, 2, true}, Case{2, 9, true}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        owner.link.follower = nullptr;
        if (c.link) linkFollower(e->mix, 2, 5);
        EXPECT_FALSE(handOver(c.from, c.to));
        EXPECT_EQ(e->mix.channelInputs[2].stream, &owner);
        EXPECT_EQ(e->mix.channelInputs[5].stream, &follower);
    }
}

}  // namespace
