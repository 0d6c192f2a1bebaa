// The ASIO master through the running engine: choosing the interface's
// microphone acquires its driver as the clock master, the channel is fed from
// the driver's input pair and the passes follow its buffer switches; the
// interface's speakers become an ASIO output pair; the master goes when the
// last channel and output on it close.
#include <cstring>

#include "engine/base/alloc_audit.h"
#include "engine/core/meters/mix_status.h"
#include "tests/core/asio/asio_engine_fixture.h"

namespace asio_routes_test {

namespace {

// The int32 samples of one buffer half of a driver channel (inputs first).
std::vector<int32_t> driverHalf(long index, long half, long frames) {
    std::vector<int32_t> samples(size_t(frames), 0);
    if (const void* buffer = simAsioDriverBuffer(kAcmeDriver, index, half))
        std::memcpy(samples.data(), buffer, sizeof(int32_t) * size_t(frames));
    return samples;
}

int32_t loudest(const std::vector<int32_t>& samples) {
    int64_t most = 0;
    for (int32_t s : samples) most = std::max<int64_t>(most, s < 0 ? -int64_t(s) : int64_t(s));
    return int32_t(std::min<int64_t>(most, INT32_MAX));
}

class AsioRoutes : public AsioEngineTest {};

TEST_F(AsioRoutes, ChoosingTheInterfacesMicAcquiresItsDriverAndItsSwitchesPaceTheMix) {
    clearSimCallLog();
    startDrivenEngine();
    bindMic(0, kAcmeMic);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio; }));
    EXPECT_EQ(masterName(), kAcmeDriver);
    EXPECT_TRUE(hasCallsInOrder(driverCalls(), {"init -> true", "setSampleRate 48000 -> 0",
                                                "createBuffers channels=4 size=128 -> 0", "start rate=48000 block=128"}))
        << ::testing::PrintToString(driverCalls());
    // The stream's open log says which pair carries it.
    EXPECT_TRUE(engine->deviceSide->inputSlots().slot(0).asio);

    // No switch yet: the master is held back and the timer paces.
    runPass();
    EXPECT_EQ(clockSource(), MixClockSource::timer);
    EXPECT_TRUE(engine->mix.mixClock.asio.withholding);

    // The first switch ends the hold; from then on each pass is one block.
    switchAndPass();
    EXPECT_EQ(clockSource(), MixClockSource::asio);
    EXPECT_EQ(engine->mix.mixClock.lastPassFrames.load(), 128u);
    const uint64_t asioTicks = engine->published.health.clock.asioTicks.read();
    for (int i = 0; i < 5; ++i) switchAndPass();
    EXPECT_EQ(engine->published.health.clock.asioTicks.read(), asioTicks + 5);
    EXPECT_EQ(engine->mix.mixClock.lastPassFrames.load(), 128u);

    MixStatus status;
    engine->copyMixStatus(status);
    EXPECT_EQ(status.clockSource, "asio");
    EXPECT_EQ(status.clockDevice, kAcmeDriver);
    EXPECT_EQ(status.tickFrames, 128u);

    // The channel is fed from the driver's first input pair.
    EXPECT_GT(engine->channelBlockFrames(0), 0u);
}

TEST_F(AsioRoutes, MissedSwitchesFoldIntoOneLongerPass) {
    startDrivenEngine();
    bindMic(0, kAcmeMic);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio; }));
    switchAndPass();
    switchAndPass();
    ASSERT_EQ(clockSource(), MixClockSource::asio);
    // Three switches signalled since the last pass: the pass stands for all of them.
    ASSERT_EQ(stepSimAsioDriver(kAcmeDriver, 3), 3);
    const uint64_t folds = engine->published.health.asio.folds.read();
    runPass();
    EXPECT_EQ(engine->mix.mixClock.lastPassFrames.load(), 384u);
    EXPECT_EQ(engine->published.health.asio.folds.read(), folds + 2);
}

TEST_F(AsioRoutes, TheInterfacesSpeakersBecomeAnAsioPairThatPlaysTheMic) {
    startDrivenEngine();
    bindMic(0, kAcmeMic);
    engine->setOutputDevice(0, kAcmeSpeakers);
    engine->setOutputDevice(1, kPlainSpeakers);
    engine->setRoute(0, 0, true);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && outputKind(0) == 2 && outputKind(1) == 1; }));
    EXPECT_TRUE(engine->deviceSide->outputSlots().slot(0).asio);
    // The plain speakers do not share the driver's name or the mic's device.
    EXPECT_FALSE(engine->deviceSide->outputSlots().slot(1).asio);

    // The mic's sine reaches the driver's first output pair within a few switches.
    int32_t heard = 0;
    for (int i = 0; i < 40 && heard == 0; ++i) {
        switchAndPass();
        for (long half = 0; half < 2; ++half)
            heard = std::max({heard, loudest(driverHalf(2, half, block)), loudest(driverHalf(3, half, block))});
    }
    // Half scale in, soft-clipped under the -3 dBFS knee: clearly audible, never full scale.
    EXPECT_GT(heard, INT32_MAX / 8);
    EXPECT_LT(heard, INT32_MAX);

    // Passes on the master's clock, with its pair in and out, allocate nothing.
    for (int i = 0; i < 20; ++i) switchAndPass();
    const uint64_t notClocked = engine->published.health.outputs[0].read(kOutAsioDriverDownTicks);
    AllocAuditTarget audit;
    engine->mix.passAudit = &audit;
    for (int i = 0; i < 100; ++i) switchAndPass();
    engine->mix.passAudit = nullptr;
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_EQ(audit.scopes.load(), 100u);
    // The pair sits out only passes without a flowing master (before the first switch).
    EXPECT_EQ(engine->published.health.outputs[0].read(kOutAsioDriverDownTicks), notClocked);
}

TEST_F(AsioRoutes, ClosingTheLastAsioChannelReleasesTheMaster) {
    startDrivenEngine();
    bindMic(0, kAcmeMic);
    bindMic(1, kWebcamMic);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && inputKind(1) == kInputDrainedCapture; }));
    switchAndPass();

    // Closing the WASAPI channel leaves the master alone.
    bindMic(1, "");
    ASSERT_TRUE(passUntil([&] { return inputKind(1) == kInputNone && !engine->handOver.streams.inputs[1].active; }));
    for (int i = 0; i < 5; ++i) switchAndPass();
    EXPECT_EQ(masterName(), kAcmeDriver);

    clearSimCallLog();
    bindMic(0, "");
    ASSERT_TRUE(passUntil([&] { return masterName().empty(); }));
    EXPECT_TRUE(hasCallsInOrder(driverCalls(), {"stop -> 0", "disposeBuffers -> 0", "release"}))
        << ::testing::PrintToString(driverCalls());
    EXPECT_EQ(engine->asio.host.driver, nullptr);
    auto published = std::make_unique<AsioHostLog>();
    std::memset(static_cast<void*>(published.get()), 0, sizeof(AsioHostLog));
    uint64_t version = 0;
    readSnapshot(engine->published.health.events->asioLog, *published, version);
    ASSERT_GE(published->log.count, 1u);
    EXPECT_EQ(published->log.records[0].code, 40);  // released because nothing uses it
    EXPECT_STREQ(published->log.records[0].text1, kAcmeDriver);
    // Without a master the timer paces again.
    runPass();
    EXPECT_EQ(clockSource(), MixClockSource::timer);
}

}  // namespace

}  // namespace asio_routes_test
