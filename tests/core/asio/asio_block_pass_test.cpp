// What a pass keeps and snaps at the ASIO master's block, on the driver's
// stepped clock: a channel no route reads keeps exactly two blocks; a route
// whose backlog outgrows the cap of its block snaps back to its cushion and
// its lag checks record the backlog's window minimum and maximum; a follower promoted while its channel reads the interface's pair
// keeps reading that pair.
#include <algorithm>

#include "engine/core/routes/route_counters.h"
#include "tests/core/asio/asio_timed_engine_fixture.h"

namespace asio_block_pass_test {

namespace {

constexpr uint32_t kSpeakers = 1;

uint32_t pendingFrames(const AudioEngine& engine, uint32_t channel) {
    const StreamState* s = engine.mix.channelInputs[channel].stream;
    return s ? s->mix.pending.frames() : 0;
}

class AsioBlockPass : public AsioEngineTest {
protected:
    void openMic(uint32_t channel) {
        startDrivenEngine();
        bindMic(channel, kAcmeMic);
        ASSERT_TRUE(passUntil([&] { return inputKind(channel) == kInputAsio; }));
        for (int i = 0; i < 4; ++i) switchAndPass();
        ASSERT_EQ(clockSource(), MixClockSource::asio);
    }
};

class IdleKeep : public AsioBlockPass, public ::testing::WithParamInterface<long> {};

// Routed later, the channel starts from the last two blocks rather than from
// audio up to 1024 frames old (or, above 512 frames a block, with less than
// one block in hand).
TEST_P(IdleKeep, AnUnroutedChannelKeepsTwoBlocks) {
    useBlock(GetParam());
    openMic(0);
    for (int i = 0; i < 3; ++i) {
        switchAndPass();
        EXPECT_EQ(pendingFrames(*engine, 0), uint32_t(2 * block));
    }
    // The timer paces while the master is held back after a stall; the
    // master is still there, and so is its block's keep.
    for (int i = 0; i < 3; ++i) runPass();
    ASSERT_EQ(clockSource(), MixClockSource::timer);
    EXPECT_EQ(pendingFrames(*engine, 0), uint32_t(2 * block));
}

INSTANTIATE_TEST_SUITE_P(Blocks, IdleKeep, ::testing::Values(64L, 256L, 1024L, 2048L));

// The webcam mic (a drained capture, 480-frame periods) on the speakers
// while the interface clocks the mix: the switches come at the mic's speed,
// then time moves on without one for a burst, so the next pass finds a
// backlog far beyond the cap of its block. The watch snaps the route to one
// pass plus the capture's cushion behind the newest frame: max(960, 1.5
// blocks) and, for blocks under 480 frames, half the period's excess over
// the block.
struct BacklogCase {
    long block;
    int burstMs;  // longer than the cap, shorter than the capture's ring
};

void PrintTo(const BacklogCase& c, std::ostream* os) { *os << c.block << " frames, " << c.burstMs << " ms burst"; }

class BacklogCap : public AsioTimedEngineTest, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(BacklogCap, ABurstBeyondTheCapOfTheBlockSnapsToTheCushion) {
    const BacklogCase c = GetParam();
    useBlock(c.block);
    startDrivenEngine();
    bindMic(0, kAcmeMic);
    bindMic(1, kWebcamMic);
    engine->setOutputDevice(kSpeakers, kPlainSpeakers);
    ASSERT_TRUE(blocksUntil([&] {
        return inputKind(0) == kInputAsio && inputKind(1) == kInputDrainedCapture && outputKind(kSpeakers) == 1 &&
               clockSource() == MixClockSource::asio;
    }));
    // Routed only now, the route starts from the two blocks an unrouted
    // channel keeps. Routed while the streams opened, it started from
    // whatever the opening left, which depends on when the device thread's
    // open landed in real time: now and then a backlog a block lower, from
    // which the 1024-frame case's burst (all the capture's ring can hold)
    // stayed under the cap.
    engine->setRoute(1, kSpeakers, true);
    const RouteState& route = engine->mix.routeState.at(1, kSpeakers);
    for (int i = 0; i < 20000 / c.block || route.pull.mode != 0 || !route.pull.primed; ++i) {
        ASSERT_LT(i, 400000 / c.block) << "the route settles on its plan";
        ASSERT_NO_FATAL_FAILURE(blockAndPass());
    }
    RouteCounterBlock& counters = engine->published.health.routes.at(1, kSpeakers);
    counters.restartWindow();
    const uint64_t snaps = counters.read(kRouteSnaps);

    advanceMs(c.burstMs);
    blockAndPass();
    const uint32_t b = uint32_t(c.block);
    const uint32_t halfLonger = b < 480 ? (480 - b) / 2 : 0;
    const uint32_t cushion = std::max(960u, 3 * b / 2);
    // The slack is the pass's headroom (the pass and one block) or half the
    // period's excess, whichever is larger; nothing is in flight.
    const uint32_t cap = std::max({4 * b, 1920u, std::max(b, 480u) + std::max(2 * b, halfLonger) + cushion});
    EXPECT_EQ(counters.read(kRouteSnaps), snaps + 1);
    EXPECT_GT(counters.read(kRouteGapMax), cap) << "the backlog the watch found";
    EXPECT_EQ(pendingFrames(*engine, 1) - route.readPosition, halfLonger + cushion)
        << "left after the pass read its block";
    for (int i = 0; i < 5; ++i) blockAndPass();
    EXPECT_EQ(counters.read(kRouteSnaps), snaps + 1) << "one snap";
    EXPECT_LT(counters.read(kRouteGapMin), cap) << "the window also holds the short backlogs after the snap";
}

INSTANTIATE_TEST_SUITE_P(Blocks, BacklogCap,
                         ::testing::Values(BacklogCase{64, 60}, BacklogCase{256, 60}, BacklogCase{1024, 80},
                                           BacklogCase{2048, 150}));

// Both sides of the interface's mic on two channels: channel 1 follows
// channel 0's stream. Channel 0 moves to the webcam; channel 1 takes the
// pair's stream over, reads a block from the pair every switch, and counts
// from then on what the pair's rings drop.
TEST_F(AsioBlockPass, AFollowerPromotedFromAnAsioPairKeepsReadingIt) {
    startDrivenEngine();
    ASSERT_EQ(engine->bindBusSource(0, kAcmeMic, false, -1, 1), 0);
    ASSERT_EQ(engine->bindBusSource(1, kAcmeMic, false, -1, 2), 0);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && inputKind(1) == kInputAsio; }));
    for (int i = 0; i < 4; ++i) switchAndPass();
    ASSERT_EQ(clockSource(), MixClockSource::asio);
    // More switches than the pair's rings hold: channel 0 counts what they dropped.
    ASSERT_EQ(stepSimAsioDriver(kAcmeDriver, 40), 40);
    runPass();
    ASSERT_GT(engine->published.health.capture[0].asioRingDropFrames.read(), 0u);

    ASSERT_EQ(engine->bindBusSource(0, kWebcamMic, false, -1, 0), 0);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputDrainedCapture; }));
    ASSERT_EQ(inputKind(1), kInputAsio);
    const StreamState* promoted = engine->mix.channelInputs[1].stream;
    ASSERT_NE(promoted, nullptr);
    EXPECT_TRUE(promoted->device.asio);
    const uint64_t reads = engine->published.health.capture[1].asioPairReads.read();
    for (int i = 0; i < 5; ++i) {
        switchAndPass();
        EXPECT_EQ(engine->mix.channelInputs[1].appendedFrames, uint32_t(block)) << "switch " << i;
    }
    EXPECT_EQ(engine->published.health.capture[1].asioPairReads.read(), reads + 5);
    EXPECT_EQ(engine->published.health.capture[1].asioRingDropFrames.read(), 0u)
        << "what the rings dropped before channel 1 read them is channel 0's";
}

}  // namespace

}  // namespace asio_block_pass_test
