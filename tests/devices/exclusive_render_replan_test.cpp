// An exclusive output opened while the mix runs on the timer, before an ASIO
// master at 2048 frames a block takes the clock: the device thread reopens it
// for the master's block, and the engine then reports no frame of it lost.
#include "engine/core/outputs/output_counters.h"
#include "platform/sim/machine_control.h"
#include "tests/core/asio/asio_timed_engine_fixture.h"

namespace exclusive_render_replan_test {

namespace {

constexpr uint32_t kAsioChannel = 0;
constexpr uint32_t kSpeakers = 1;
constexpr uint16_t kEventRenderOpened = 32;

class ExclusiveRenderReplan : public AsioTimedEngineTest {
protected:
    void SetUp() override {
        AsioTimedEngineTest::SetUp();
        useBlock(2048);
        // Speakers that take exclusive float at a 50 ms period: their 2400-frame
        // buffer holds a whole 2048-frame pass.
        ASSERT_EQ(editEndpoint(kPlainSpeakers,
                               [](EndpointSpec& e) {
                                   e.exclusiveFormats = {FormatSpec{}};
                                   e.defaultPeriod = e.minimumPeriod = 500000;
                               }),
                  "");
    }

    // The frames the speakers' output stage reports it could not play.
    uint64_t speakerDrops() const {
        const OutputCounterBlock& out = engine->published.health.outputs[kSpeakers];
        return out.read(kOutClampDrops) + out.read(kOutPassthroughDropFrames) + out.read(kOutGetBufferDrops);
    }
    // Whether the speakers' last open made an exclusive stream.
    bool speakersExclusive() const {
        EngineEventLog<24> log{};
        uint64_t seen = ~0ull;
        while (!readSnapshot(engine->published.health.events->renderOpen[kSpeakers], log, seen)) {
        }
        for (uint32_t i = 0; i < log.count && i < 24; ++i)
            if (log.records[i].code == kEventRenderOpened) return log.records[i].args[0] == 1;
        return false;
    }
    bool speakersPlaying() const {
        return outputKind(kSpeakers) == 1 && !engine->handOver.streams.outputs[kSpeakers].offered.load();
    }
};

TEST_F(ExclusiveRenderReplan, AnExclusiveOutputOpenedBeforeTheMasterLosesNothingAtItsBlock) {
    startDrivenEngine();
    engine->setOutputDevice(kSpeakers, kPlainSpeakers);
    ASSERT_TRUE(blocksUntil([&] { return speakersPlaying(); }));
    ASSERT_TRUE(speakersExclusive());
    ASSERT_NE(clockSource(), MixClockSource::asio) << "the output must open before the master";

    bindMic(kAsioChannel, kAcmeMic);
    engine->setRoute(kAsioChannel, kSpeakers, true);
    ASSERT_TRUE(blocksUntil([&] {
        return inputKind(kAsioChannel) == kInputAsio && clockSource() == MixClockSource::asio &&
               engine->mix.mixClock.lastPassFrames.load() == 2048u;
    }));
    // Two whole device passes after the master took the clock: whatever the
    // device thread makes of the new block has been decided, and a stream it
    // opened for it has been taken up.
    const uint64_t passes = engine->deviceSide->passes.load();
    ASSERT_TRUE(blocksUntil([&] { return engine->deviceSide->passes.load() >= passes + 2 && speakersPlaying(); }));
    EXPECT_TRUE(speakersExclusive());

    play(600);
    const uint64_t before = speakerDrops();
    play(2000);
    EXPECT_EQ(speakerDrops() - before, 0u) << "frames the speakers dropped in 2 s of 2048-frame passes";
}

}  // namespace

}  // namespace exclusive_render_replan_test
