// A master whose buffer switches stop: after two waits for a switch time out
// (the second one only until the timer's next tick, so the other outputs are
// not silent for two whole waits) the timer paces the mix, the master's
// next switch takes the clock back, and a master the device thread had to
// restart after the stall counts one clock join when its switches flow again.
#include <atomic>

#include "tests/core/asio/asio_engine_fixture.h"

namespace {

std::atomic<uint64_t> fakeNow{0};
uint64_t fakeNowMs() { return fakeNow.load(); }

class AsioStall : public AsioEngineTest {
protected:
    void SetUp() override {
        AsioEngineTest::SetUp();
        fakeNow = 100000;
        engine->asio.nowMs = fakeNowMs;
    }

    // The mic on channel 0 through the master, played on the plain speakers
    // (WASAPI) at output 1, and the master's clock flowing.
    void startFlowing() {
        startDrivenEngine();
        bindMic(0, kAcmeMic);
        engine->setOutputDevice(1, kPlainSpeakers);
        engine->setRoute(0, 1, true);
        ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && outputKind(1) == 1; }));
        for (int i = 0; i < 3; ++i) switchAndPass();
        ASSERT_EQ(clockSource(), MixClockSource::asio);
    }

    uint64_t timeouts() const { return engine->published.health.mix.asioClockTimeouts.read(); }
    uint64_t renderPasses() const { return engine->mix.mixSide.render[1].renderPasses; }
};

TEST_F(AsioStall, TwoTimedOutWaitsHandThePacingToTheTimerUntilTheNextSwitch) {
    startFlowing();
    runPass();  // the driver does not switch: the wait times out, nothing is mixed
    EXPECT_EQ(timeouts(), 1u);
    EXPECT_FALSE(engine->mix.mixClock.asio.withholding);
    // The second wait has only until the timer's tick: the timer was armed for it.
    runPass();
    EXPECT_TRUE(context.timerArmed);
    EXPECT_EQ(timeouts(), 2u);
    EXPECT_TRUE(engine->mix.mixClock.asio.withholding);
    EXPECT_EQ(engine->asio.withholdStart.load(), fakeNow.load());

    // The timer paces now, and the WASAPI output is written every pass.
    const uint64_t written = renderPasses();
    for (int i = 0; i < 3; ++i) runPass();
    EXPECT_EQ(clockSource(), MixClockSource::timer);
    EXPECT_EQ(timeouts(), 2u);
    EXPECT_EQ(renderPasses(), written + 3);

    // The next switch takes the clock back in the pass it wakes. No restart
    // raised a notice, so no join is counted.
    switchAndPass();
    EXPECT_EQ(clockSource(), MixClockSource::asio);
    EXPECT_FALSE(engine->mix.mixClock.asio.withholding);
    EXPECT_EQ(engine->asio.withholdStart.load(), 0u);
    EXPECT_EQ(engine->asio.clockJoins.load(), 0u);
}

TEST_F(AsioStall, AMasterRestartedAfterTheStallCountsOneClockJoinWhenItsSwitchesFlow) {
    startFlowing();
    runPass();
    runPass();
    ASSERT_TRUE(engine->mix.mixClock.asio.withholding);

    // Two seconds into the hold the device thread restarts the master and raises the notice.
    fakeNow += 2000;
    ASSERT_TRUE(passUntil([&] { return engine->asio.asioRestarts.load() == 1; }));
    EXPECT_TRUE(engine->asio.joinPending.load());
    runPass();
    EXPECT_EQ(clockSource(), MixClockSource::timer);
    EXPECT_EQ(engine->asio.clockJoins.load(), 0u);

    switchAndPass();
    EXPECT_EQ(clockSource(), MixClockSource::asio);
    EXPECT_EQ(engine->asio.clockJoins.load(), 1u);
    EXPECT_FALSE(engine->asio.joinPending.load());
    for (int i = 0; i < 3; ++i) switchAndPass();
    EXPECT_EQ(engine->asio.clockJoins.load(), 1u);
}

}  // namespace
