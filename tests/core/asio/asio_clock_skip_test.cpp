// A clock skip while an ASIO master is present, on the manual counter: the
// interface's microphone reaches the mix through the master's rings, a
// webcam microphone through its drain and an application through a source
// of the virtual driver, all played on WASAPI speakers. The master stops
// switching, so after two timed-out waits the timer paces the mix; then the
// counter jumps and the next timer pass cannot mix all of it. The inputs are
// cut back, the routes wait for audio and move on to fresh audio, and each
// recovery counter moves once.
#include <atomic>
#include <functional>

#include "engine/core/channels/catch_up_counters.h"
#include "engine/core/meters/published_state.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/lane_player.h"
#include "tests/core/asio/asio_engine_fixture.h"
#include "tests/support/manual_clock.h"

namespace asio_clock_skip_test {

namespace {

constexpr uint32_t kAsioChannel = 0;
constexpr uint32_t kWebcamChannel = 1;
constexpr uint32_t kSourceChannel = 2;
constexpr uint32_t kSpeakersOutput = 1;
constexpr uint32_t kBusOutput = 8;  // the webcam also goes to a bus, held back behind the speakers
constexpr uint32_t kChannelsHeard[] = {kAsioChannel, kWebcamChannel, kSourceChannel};

// The counters of one channel's recovery, in the order of the table below.
constexpr size_t kRecoveryCounters[] = {kCatchUpTrimFrames, kCatchUpWaits, kCatchUpSkipFrames,
                                        kCatchUpBeyondOwedFrames};
constexpr const char* kRecoveryNames[] = {"resync trim", "catch-up wait", "catch-up skip", "skip beyond owed"};

class AsioClockSkip : public AsioEngineTest {
protected:
    void SetUp() override {
        AsioEngineTest::SetUp();
        clock.emplace();
        player.emplace(0, SourceSpec{"sine", 1000.0, 0.5, ""}, 48000, 0.0);
    }
    void TearDown() override {
        player.reset();
        AsioEngineTest::TearDown();  // the engine's threads end before the counter is real again
        clock.reset();
    }

    // Time goes by for every device and for the application playing into the source.
    void elapse(int64_t ticks) {
        TestClock::advance(ticks);
        player->pump();
    }
    // A pass the timer paces, at its tick.
    void timerPass() {
        const bool armed = context.timerArmed;
        if (armed) elapse(10 * kTicksPerMs);
        runMixPass(engine->mixRecords(), context, armed);
        afterPass();
    }
    // One buffer switch of the master and the pass it paces, a block of time apart.
    void asioPass() {
        elapse(int64_t(block) * kQpcFrequency / 48000);
        ASSERT_EQ(stepSimAsioDriver(kAcmeDriver, 1), 1);
        runMixPass(engine->mixRecords(), context, true);
        afterPass();
    }
    // A pass whose wait for a switch that never comes runs out, on another
    // thread while this one moves the counter on.
    void stalledAsioPass() {
        std::atomic<bool> done{false};
        std::thread pass([&] {
            runMixPass(engine->mixRecords(), context, true);
            done = true;
        });
        while (!done) elapse(kTicksPerMs);
        pass.join();
        afterPass();
    }
    bool timerPassUntil(const std::function<bool()>& ready) {
        for (int i = 0; i < 500 && !ready(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            timerPass();
        }
        return ready();
    }

    // Counts, for every channel and recovery counter, the passes after which it had moved.
    void afterPass() {
        for (uint32_t c : kChannelsHeard)
            for (size_t k = 0; k < std::size(kRecoveryCounters); ++k) {
                const uint64_t now = catchUps(c).read(kRecoveryCounters[k]);
                if (now != last[c][k]) ++moves[c][k];
                last[c][k] = now;
            }
    }
    void forgetMoves() {
        for (auto& row : moves) row.fill(0);
    }

    const CatchUpCounterBlock& catchUps(uint32_t channel) const { return engine->published.health.catchUp[channel]; }
    uint64_t resyncs() const { return engine->handOver.streams.resyncs.load(); }
    uint64_t skips() const { return engine->published.health.clock.skips.read(); }
    const RouteState& route(uint32_t channel) const { return engine->mix.routeState.at(channel, kSpeakersOutput); }
    const RouteState& delayed() const { return engine->mix.routeState.at(kWebcamChannel, kBusOutput); }
    // Frames of the channel's backlog its route to the speakers has not read.
    uint32_t unread(uint32_t channel) const {
        const uint32_t frames = engine->mix.channelInputs[channel].stream->mix.pending.frames();
        return frames > route(channel).readPosition ? frames - route(channel).readPosition : 0;
    }

    std::optional<ManualClock> clock;
    std::optional<LanePlayer> player;
    std::array<std::array<uint64_t, std::size(kRecoveryCounters)>, MixThreadState::kChannels> last{};
    std::array<std::array<uint32_t, std::size(kRecoveryCounters)>, MixThreadState::kChannels> moves{};
};

TEST_F(AsioClockSkip, AJumpOfTheCounterWhileTheMasterIsWithheldRecoversOnceAndMovesEachCounterOnce) {
    startDrivenEngine(true);
    bindMic(kAsioChannel, kAcmeMic);
    bindMic(kWebcamChannel, kWebcamMic);
    ASSERT_EQ(engine->bindBusSource(kSourceChannel, virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0), 0);
    engine->setOutputDevice(kSpeakersOutput, kPlainSpeakers);
    for (uint32_t c : kChannelsHeard) engine->setRoute(c, kSpeakersOutput, true);
    // The webcam's route to a bus is held back 10 ms.
    engine->setRoute(kWebcamChannel, kBusOutput, true);
    engine->setChannelOffset(kWebcamChannel, 10);
    ASSERT_TRUE(timerPassUntil([&] {
        return inputKind(kAsioChannel) == kInputAsio && inputKind(kWebcamChannel) == kInputDrainedCapture &&
               inputKind(kSourceChannel) == kInputBusSource && outputKind(kSpeakersOutput) == 1;
    }));
    for (int i = 0; i < 400; ++i) asioPass();
    ASSERT_EQ(clockSource(), MixClockSource::asio);
    ASSERT_EQ(delayed().delay, 480);

    // The master stops: two waits run out and the timer takes over.
    stalledAsioPass();
    stalledAsioPass();
    ASSERT_TRUE(engine->mix.mixClock.asio.withholding);
    for (int i = 0; i < 30; ++i) timerPass();
    ASSERT_EQ(clockSource(), MixClockSource::timer);
    ASSERT_EQ(skips(), 0u);
    const uint64_t resyncsBefore = resyncs();
    const SourceCounterBlock& lane = engine->handOver.streams.busSources[kSourceChannel].counts;
    const uint64_t laneSkippedBefore = lane.read(kSourceSkippedFrames);
    forgetMoves();

    // The counter jumps 70 ms: the next tick comes 80 ms after the last, of
    // which the pass mixes 30 (1440 frames) and skips the rest.
    elapse(70 * kTicksPerMs);
    timerPass();
    ASSERT_EQ(skips(), 1u);
    EXPECT_EQ(resyncs(), resyncsBefore + 1);
    // The source starts again near the newest audio of its lane: of the 80 ms
    // the application played meanwhile it keeps a pass and a cushion (2400
    // frames) and passes over the rest, rather than reading its way through.
    const uint64_t laneSkipped = lane.read(kSourceSkippedFrames) - laneSkippedBefore;
    EXPECT_GE(laneSkipped, 80u * 48u - 2400u - 480u);
    EXPECT_LE(laneSkipped, 80u * 48u);
    // The webcam's delayed route would now read history from before the skip:
    // it stays closed for the pass it takes to hold fresh history again.
    EXPECT_EQ(delayed().dip, 1.0f);
    timerPass();
    timerPass();
    EXPECT_EQ(delayed().dip, 0.0f);

    // The master switches again and takes the clock back.
    for (int i = 0; i < 200; ++i) asioPass();
    ASSERT_EQ(clockSource(), MixClockSource::asio);
    EXPECT_EQ(resyncs(), resyncsBefore + 1);
    EXPECT_EQ(skips(), 1u);
    EXPECT_EQ(lane.read(kSourceSkippedFrames) - laneSkippedBefore, laneSkipped) << "the lane was anchored again";

    // Which counter moved for which input, never more than once: the drained
    // webcam's ring was cut back to what its routes hold; the master's pair
    // delivered nothing while the timer paced, so its routes waited once;
    // the webcam's and the source's routes jumped to the first fresh frame
    // once each. How much of a jump lies beyond what the skip owed depends
    // on where the routes' reads stood when the counter jumped (-1: either).
    const int expected[3][4] = {
        {0, 1, 0, 0},   // ASIO pair
        {1, 0, 1, -1},  // webcam
        {0, 0, 1, -1},  // driver source
    };
    for (size_t row = 0; row < std::size(kChannelsHeard); ++row)
        for (size_t k = 0; k < std::size(kRecoveryCounters); ++k) {
            const uint32_t moved = moves[kChannelsHeard[row]][k];
            const std::string what = "channel " + std::to_string(kChannelsHeard[row]) + ", " + kRecoveryNames[k];
            if (expected[row][k] < 0) {
                EXPECT_LE(moved, 1u) << what;
            } else {
                EXPECT_EQ(moved, uint32_t(expected[row][k])) << what;
            }
        }
    // Every route is back to a short backlog of fresh audio.
    for (uint32_t c : kChannelsHeard) EXPECT_LE(unread(c), 2u * 960u) << "channel " << c;
}

}  // namespace

}  // namespace asio_clock_skip_test
