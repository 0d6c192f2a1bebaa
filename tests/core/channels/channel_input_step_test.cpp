// The input side of the mix pass on hand-made stream records: what the end of
// the pass drops from a channel's backlog (what every live route has read,
// else all but a cushion), how read positions follow, and the trim of a
// backlog nobody consumes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/channels/catch_up_counters.h"
#include "engine/core/channels/channel_input_step.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/stream_state.h"

namespace channel_input_step_test {

namespace {

struct Route {
    uint32_t output;
    uint32_t readPosition;
    bool live;
};

struct ConsumeCase {
    const char* name;
    bool driftActive;
    uint32_t backlogFrames;
    std::vector<Route> routes;
    uint32_t remaining;                    // backlog frames after the pass end
    std::vector<uint32_t> readPositions;   // of the routes, in order, afterwards
};

class ChannelInputStep : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        stream.mix.pacing.channels = 2;
        stream.mix.pacing.setpointPeriodFrames = 480;
        stream.mix.openPending(2, kFeedFrames);
        engine->mix.channelInputs[3].stream = &stream;
        engine->mix.channelInputs[3].active = true;
        engine->mix.outputStreams[0] = &speaker;  // outputs 0 and 2 are present, 1 is not
        engine->mix.outputStreams[2] = &speaker;
    }
    void TearDown() override {
        engine->mix.channelInputs[3] = {};
        engine->mix.outputStreams.fill(nullptr);
    }
    void fill(uint32_t frames) {
        std::vector<float> numbered(size_t(frames) * 2);
        for (size_t i = 0; i < numbered.size(); ++i) numbered[i] = float(i / 2 + 1);  // frame number, from 1
        stream.mix.pending.clear();
        ASSERT_EQ(stream.mix.pending.append(numbered.data(), frames), frames);
    }
    float backlogSample(uint32_t index) const { return stream.mix.pending.data()[index]; }

    // Room for the largest backlog a case starts from beyond the cap.
    static constexpr uint32_t kFeedFrames = 8000;
    RouteState& route(uint32_t o) { return engine->mix.routeState.at(3, o); }

    std::unique_ptr<AudioEngine> engine;
    StreamState stream;
    RenderStreamState speaker;
    MixThreadContext context;
};

TEST_F(ChannelInputStep, TheEndOfThePassDropsWhatEveryLiveRouteToAPresentOutputHasRead) {
    const ConsumeCase cases[] = {
        {"no route keeps 1024 frames", false, 3000, {}, 1024, {}},
        {"no route, drift cushion of two periods", true, 3000, {}, 960, {}},
        {"a short backlog is kept whole", false, 800, {}, 800, {}},
        {"the slowest live route decides", false, 3000, {{0, 700, true}, {2, 300, true}}, 2700, {400, 0}},
        {"a route to an absent output does not count", false, 3000, {{1, 100, true}}, 1024, {0}},
        {"a route that is not live does not count", false, 3000, {{0, 2000, true}, {2, 100, false}}, 1000, {0, 0}},
    };
    for (const ConsumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& r : engine->mix.routeState) r = RouteState{};
        stream.mix.pacing.driftActive = c.driftActive;
        fill(c.backlogFrames);
        for (const Route& r : c.routes) {
            route(r.output).live = r.live;
            route(r.output).readPosition = r.readPosition;
        }
        consumeChannelInputs(engine->mix, context);
        EXPECT_EQ(stream.mix.pending.frames(), c.remaining);
        // The front that is left is the newest audio, in order.
        EXPECT_EQ(backlogSample(0), float(c.backlogFrames - c.remaining + 1));
        EXPECT_EQ(backlogSample(2 * c.remaining - 1), float(c.backlogFrames));
        for (size_t i = 0; i < c.routes.size(); ++i) EXPECT_EQ(route(c.routes[i].output).readPosition, c.readPositions[i]);
    }
}

TEST_F(ChannelInputStep, ABacklogBeyondTwoSecondsLosesItsOldestFramesAndRearmsTheRoutesThatMissedThem) {
    struct TrimCase {
        uint32_t frames;
        uint32_t dropped;
    };
    for (const TrimCase& t : {TrimCase{96001, 1}, TrimCase{96000, 0}, TrimCase{100000, 4000}}) {
        SCOPED_TRACE(t.frames);
        for (auto& r : engine->mix.routeState) r = RouteState{};
        for (auto& sw : engine->mix.routeSwitch) sw = RouteSwitchState{};
        fill(t.frames);
        route(0).live = 1;
        route(0).readPosition = 0;     // had not read the dropped frames
        route(2).live = 1;
        route(2).readPosition = 5000;  // had
        const uint64_t before = engine->handOver.streams.pendingOverflowFrames[3].load();
        EXPECT_EQ(trimCaptureBacklog(engine->mixRecords(), 3), t.dropped);
        EXPECT_EQ(stream.mix.pending.frames(), std::min(t.frames, kMaxBacklogFrames));
        EXPECT_EQ(engine->handOver.streams.pendingOverflowFrames[3].load() - before, t.dropped);
        EXPECT_EQ(route(2).readPosition, 5000 - t.dropped);
        const RouteSwitchState& missed = engine->mix.routeSwitch.at(3, 0);
        EXPECT_EQ(missed.command, t.dropped > 0 ? 1 : 0);
        EXPECT_EQ(missed.audible, t.dropped > 0);  // the dropped frames were loud
    }
    EXPECT_EQ(trimCaptureBacklog(engine->mixRecords(), 7), 0u);  // no such channel
}

TEST_F(ChannelInputStep, FurthestReadLooksOnlyAtLiveRoutesToPresentOutputs) {
    uint32_t furthest = 99;
    EXPECT_FALSE(furthestRouteRead(engine->mix, 3, furthest));
    route(1).live = 1;
    route(1).readPosition = 900;  // output 1 has no device
    EXPECT_FALSE(furthestRouteRead(engine->mix, 3, furthest));
    route(0).live = 1;
    route(0).readPosition = 200;
    route(2).live = 1;
    route(2).readPosition = 600;
    EXPECT_TRUE(furthestRouteRead(engine->mix, 3, furthest));
    EXPECT_EQ(furthest, 600u);
}

}  // namespace

namespace {

TEST_F(ChannelInputStep, AfterATimerStallTheRingIsTrimmedAndTheRoutesSkipOnlyWhatTheStallOwesThem) {
    CaptureDrain drain(nullptr, nullptr, 2, 480, 8192, false);  // never started: only its ring is used
    stream.device.inputKind = kInputDrainedCapture;
    stream.mix.pacing.driftActive = true;
    stream.device.drain.reset(&drain);
    auto release = [&] { stream.device.drain.release(); };

    struct StallCase {
        uint32_t ringFrames;   // waiting in the ring when the stall is noticed
        uint32_t keptInRing;   // afterwards
        uint32_t readAfter;    // the route's read position once audio flows again
        uint32_t beyondOwed;   // frames of that jump beyond what the stall owed
    };
    // keep = pass + cushion(960) = 1440 frames; the stall dropped 1440 frames.
    // A full ring pays the whole debt by the trim, and what the backlog held
    // before the trim is older than anything the ring still has: the route
    // starts at the first frame that came after it. A short ring leaves the
    // debt to the routes, which skip it but stay a pass and a cushion behind
    // the newest frame.
    for (const StallCase& c : {StallCase{4000, 1440, 3000, 2500}, StallCase{1000, 1000, 1940, 0}}) {
        SCOPED_TRACE(c.ringFrames);
        for (auto& r : engine->mix.routeState) r = RouteState{};
        std::vector<float> audio(size_t(c.ringFrames) * 2, 0.5f);
        std::vector<float> scratch(drain.ring.capacity());
        drain.ring.read(scratch.data(), scratch.size());  // empty it
        drain.ring.write(audio.data(), audio.size(), 2);
        fill(3000);
        route(0).live = 1;
        route(0).readPosition = 500;
        engine->mix.routeEnabled.at(3, 0) = 1;

        const RouteCounterBlock& routeCounts = engine->published.health.routes.at(3, 0);
        const CatchUpCounterBlock& catchUps = engine->published.health.catchUp[3];
        const uint64_t discardedBefore = routeCounts.read(kRouteDiscardedFrames);
        const uint64_t waitsBefore = catchUps.read(kCatchUpWaits);
        const uint64_t trimmedBefore = catchUps.read(kCatchUpTrimFrames);
        resyncInputsAfterSkip(engine->mixRecords(), 480, 480, 480, 1440, 1440);
        EXPECT_EQ(drain.ring.available(), size_t(c.keptInRing) * 2);
        EXPECT_TRUE(stream.mix.catchUp.active);
        EXPECT_EQ(engine->mix.routeSwitch.at(3, 0).command, 2);  // crossfade from the old audio

        catchUpInputs(engine->mixRecords(), 480);  // nothing arrived yet: the routes wait
        EXPECT_TRUE(stream.mix.catchUp.active);
        EXPECT_EQ(route(0).readPosition, 500u);

        const std::vector<float> arrived(480 * 2, 0.5f);
        stream.mix.pending.append(arrived.data(), 480);
        const uint64_t beyondBefore = catchUps.read(kCatchUpBeyondOwedFrames);
        catchUpInputs(engine->mixRecords(), 480);
        EXPECT_FALSE(stream.mix.catchUp.active);
        EXPECT_EQ(route(0).readPosition, c.readAfter);
        // What the trim and the routes passed over is counted where the reports read it.
        EXPECT_EQ(catchUps.read(kCatchUpTrimFrames) - trimmedBefore, c.ringFrames - c.keptInRing);
        EXPECT_EQ(catchUps.read(kCatchUpWaits) - waitsBefore, 1u);
        EXPECT_EQ(routeCounts.read(kRouteDiscardedFrames) - discardedBefore, c.readAfter - 500);
        EXPECT_EQ(catchUps.read(kCatchUpBeyondOwedFrames) - beyondBefore, c.beyondOwed);
    }
    release();
}

}  // namespace

}  // namespace channel_input_step_test
