// The mix thread's side of a shared microphone: a hand-over swaps the two
// channels' records while each channel keeps the audio it already holds and
// any other follower stays on the stream, and a hand-over whose streams are
// not linked changes nothing.
#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"
#include "engine/core/channels/bus_source_pull.h"
#include "engine/core/channels/follower_channels.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"

namespace follower_channels_test {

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
        e->mix.channelInputs[6].stream = nullptr;
        e.reset();
        EngineSimTest::TearDown();
    }
    bool handOver(int from, int to, bool clockHeld = true) {
        StreamHandOver& h = e->handOver.streams;
        h.handoverTo.store(to);
        h.handoverFrom.store(from);
        promoteFollower(e->mix, h, clockHeld);
        EXPECT_EQ(h.handoverFrom.load(), -1);
        return h.handoverDone.load();
    }

    SimEngine e;
    StreamState owner, follower;
};

TEST_F(FollowerChannels, HandOverGivesTheFollowerTheStreamAndKeepsEachChannelsAudio) {
    linkFollower(e->mix, 2, 5);
    ASSERT_TRUE(owner.link.feeds(&follower));
    ASSERT_EQ(follower.mix.pending.frames(), 2u) << "the follower starts at the owner's length";
    const float fresh[] = {0.5f, 0.6f};
    owner.mix.pending.append(fresh, 1);
    copyToFollowers(e->mix, owner, 1);
    ASSERT_EQ(follower.mix.pending.frames(), 3u);
    EXPECT_EQ(follower.mix.pending.data()[4], 0.5f);
    follower.mix.pending.data()[4] = -1.0f;  // the follower's own processing

    ASSERT_TRUE(handOver(2, 5));
    EXPECT_EQ(e->mix.channelInputs[5].stream, &owner);
    EXPECT_EQ(e->mix.channelInputs[2].stream, &follower);
    EXPECT_EQ(owner.link.followerCount, 0u);
    EXPECT_FALSE(owner.link.secondary);
    EXPECT_EQ(e->mix.channelInputs[5].stream->mix.pending.data()[4], -1.0f) << "channel 5 keeps what it processed";
    EXPECT_EQ(e->mix.channelInputs[2].stream->mix.pending.data()[4], 0.5f);
}

// A third channel on the stream stays on it through a hand-over: it follows
// the channel that took the stream over and goes on taking its frames.
TEST_F(FollowerChannels, AHandOverKeepsTheOtherFollowersOnTheStream) {
    StreamState third;
    third.device.name = "{mic}";
    third.mix.openPending(2, 1024);
    third.link.secondary = true;
    third.link.ownerChannel = 2;
    e->mix.channelInputs[6].stream = &third;
    linkFollower(e->mix, 2, 5);
    linkFollower(e->mix, 2, 6);
    ASSERT_EQ(owner.link.followerCount, 2u);

    ASSERT_TRUE(handOver(2, 5));
    EXPECT_EQ(e->mix.channelInputs[5].stream, &owner);
    ASSERT_EQ(owner.link.followerCount, 1u);
    EXPECT_EQ(owner.link.followers[0], &third);
    EXPECT_EQ(owner.link.followerChannels[0], 6);
    EXPECT_EQ(third.link.ownerChannel, 5);
    const float fresh[] = {0.5f, 0.6f};
    owner.mix.pending.append(fresh, 1);
    copyToFollowers(e->mix, owner, 1);
    ASSERT_EQ(third.mix.pending.frames(), owner.mix.pending.frames());
    EXPECT_EQ(third.mix.pending.data()[2 * (third.mix.pending.frames() - 1)], 0.5f);

    // The third channel leaving the mix leaves the stream to its owner alone.
    unlinkChannel(e->mix, 6);
    EXPECT_EQ(owner.link.followerCount, 0u);
}

TEST_F(FollowerChannels, AHandOverOfUnlinkedStreamsIsRefused) {
    struct Case {
        int from, to;
        bool link;
    };
    for (const Case c : {Case{2, 5, false}, Case{5, 2, true}, Case{2, 2, true}, Case{2, 9, true}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        owner.link = StreamLink{};
        if (c.link) linkFollower(e->mix, 2, 5);
        EXPECT_FALSE(handOver(c.from, c.to));
        EXPECT_EQ(e->mix.channelInputs[2].stream, &owner);
        EXPECT_EQ(e->mix.channelInputs[5].stream, &follower);
    }
}

// A route switched on while its channel shares a stream starts on its
// partner's frame when the partner's route to that output plays; a route that
// was still fading out crossfades onto it.
TEST_F(FollowerChannels, ARouteSwitchedOnAfterTheLinkReadsItsPartnersFrame) {
    constexpr uint32_t kOut = 8;
    struct Case {
        const char* what;
        uint32_t first, second;  // the channel routed first, the one switched on after
        bool linked;
        bool partnerLive;
        bool secondWasFading;
        uint32_t expected;
        uint8_t command;
    };
    // 3000 frames: a new route starts 960 behind the newest (2040); the first route has read on to 2500.
    const Case cases[] = {
        {"follower after owner", 2, 5, true, true, false, 2500, kSwitchNone},
        {"owner after follower", 5, 2, true, true, false, 2500, kSwitchNone},
        {"partner's route not playing", 2, 5, true, false, false, 2040, kSwitchNone},
        {"streams not linked", 2, 5, false, true, false, 2040, kSwitchNone},
        {"still fading out", 2, 5, true, true, true, 2500, kSwitchJump},
    };
    std::vector<float> frames(2 * 2999, 0.25f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MixThreadState& mix = e->mix;
        owner.link = StreamLink{};
        owner.mix.pending.clear();
        owner.mix.pending.append(frames.data(), 2999);
        if (c.linked) linkFollower(mix, 2, 5);
        owner.mix.pending.append(frames.data(), 1);
        if (c.linked) copyToFollowers(mix, owner, 1);
        else follower.mix.pending.append(frames.data(), 3000 - follower.mix.pending.frames());
        for (uint32_t ch : {2u, 5u}) {
            mix.routeEnabled.at(ch, kOut) = 0;
            mix.routeState.at(ch, kOut) = RouteState{};
            mix.routeSwitch.at(ch, kOut) = RouteSwitchState{};
        }
        if (c.partnerLive) {
            enableRouteOnMixThread(mix, c.first, kOut, true, 480);
            mix.routeState.at(c.first, kOut).readPosition = 2500;
        }
        RouteState& second = mix.routeState.at(c.second, kOut);
        if (c.secondWasFading) second.live = 1;
        enableRouteOnMixThread(mix, c.second, kOut, true, 480);
        EXPECT_EQ(second.readPosition, c.expected);
        EXPECT_EQ(mix.routeSwitch.at(c.second, kOut).command, c.command);
    }
}

// A channel whose route plays before it joins the stream starts on the frame
// its partners' routes read, though the owner's route still holds unread
// frames: to the same output always, and on an ASIO pair, whose routes keep
// no cushion, to any output, so buses fed by one mic play the same frames.
TEST_F(FollowerChannels, ARouteThatPlaysBeforeTheLinkStartsOnItsPartnersFrame) {
    constexpr uint32_t kOwnerOut = 8, kOtherOut = 9;
    struct Case {
        const char* what;
        bool asio;
        uint32_t followerOut;
        bool ownerLive;
        uint32_t expected;
    };
    // 3000 frames held, of which the owner's route has read up to 2500.
    const Case cases[] = {
        {"same output", false, kOwnerOut, true, 2500},
        {"ASIO pair, another output", true, kOtherOut, true, 2500},
        {"shared capture, another output", false, kOtherOut, true, 3000},
        {"ASIO pair, no partner route plays", true, kOtherOut, false, 3000},
    };
    std::vector<float> frames(2 * 3000, 0.25f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MixThreadState& mix = e->mix;
        owner.link = StreamLink{};
        owner.mix.pacing.asio = c.asio;
        owner.mix.pending.clear();
        owner.mix.pending.append(frames.data(), 3000);
        for (uint32_t ch : {2u, 5u})
            for (uint32_t out : {kOwnerOut, kOtherOut}) {
                mix.routeEnabled.at(ch, out) = 0;
                mix.routeState.at(ch, out) = RouteState{};
                mix.routeSwitch.at(ch, out) = RouteSwitchState{};
            }
        if (c.ownerLive) {
            enableRouteOnMixThread(mix, 2, kOwnerOut, true, 480);
            mix.routeState.at(2, kOwnerOut).readPosition = 2500;
        }
        enableRouteOnMixThread(mix, 5, c.followerOut, true, 480);
        linkFollower(mix, 2, 5);
        EXPECT_EQ(mix.routeState.at(5, c.followerOut).readPosition, c.expected);
    }
}

// The stream's readouts and lane counters follow it to the channel it now
// feeds; its lane is planned for that channel again only on a pass that holds
// the clock master's record, and a new pull capacity reaches both linked
// channels and moves the change word.
TEST_F(FollowerChannels, APromotedStreamTakesItsReadoutsAndIsBoundAgainOnItsNewChannel) {
    StreamHandOver& h = e->handOver.streams;
    owner.device.busSource = true;
    owner.device.inputKind = kInputBusSource;
    owner.mix.pacing.setpointPeriodFrames = 480;
    owner.mix.lane.ringRate = 48000;
    owner.mix.lane.lanePassFrames = 480;
    owner.mix.lane.laneStaged = 480;
    e->mix.channelInputs[2].pullCapacity = 100;  // not what this lane's chunk needs
    h.driftPpm[2].store(-500.0f);
    h.busSources[2].counts.add(kSourceReads, 7);
    linkFollower(e->mix, 2, 5);
    const uint32_t changes = h.pullPlanChanges.load();

    ASSERT_TRUE(handOver(2, 5, false));
    EXPECT_EQ(h.driftPpm[5].load(), -500.0f);
    EXPECT_EQ(h.driftPpm[2].load(), 0.0f);
    EXPECT_EQ(h.busSources[5].counts.read(kSourceReads), 7u);
    EXPECT_EQ(h.busSources[2].counts.read(kSourceReads), 0u);
    const MixRecords records = e->mixRecords();
    pullBusSource(records, 5, owner, 480, 480, 480);
    EXPECT_EQ(e->mix.channelInputs[5].pullCapacity, 100u) << "bound again only with the clock master's record";
    bindDeferredInputs(e->mix);
    pullBusSource(records, 5, owner, 480, 480, 480);
    EXPECT_EQ(e->mix.channelInputs[5].pullCapacity, 2566u);
    EXPECT_EQ(h.pullPlanChanges.load(), changes + 1);

    // A 2048-frame pass block needs a longer chunk: 3008 frames.
    linkFollower(e->mix, 5, 2);
    pullBusSource(records, 5, owner, 2048, 2048, 480);
    EXPECT_EQ(e->mix.channelInputs[5].pullCapacity, 3212u);
    EXPECT_EQ(e->mix.channelInputs[2].pullCapacity, 3212u) << "the linked channel takes it too";
    EXPECT_EQ(h.pullPlanChanges.load(), changes + 2);
    pullBusSource(records, 5, owner, 2048, 2048, 480);
    EXPECT_EQ(h.pullPlanChanges.load(), changes + 2) << "an unchanged plan signals nothing";
}

}  // namespace

}  // namespace follower_channels_test
