// The hand-over of a new input at the head of a pass: what it publishes of
// the stream for reports, and a stream adopted over one still bound counting
// as a replacement.
#include "engine/core/mix/stream_adoption.h"

#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"

namespace stream_adoption_test {

namespace {

constexpr uint32_t kChannel = 3;

class StreamAdoption : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
    }
    void TearDown() override {
        e->mix.channelInputs[kChannel].stream = nullptr;
        e->handOver.streams.inputs[kChannel].retired.store(nullptr);
        e.reset();
        EngineSimTest::TearDown();
    }
    void offerAndAdopt(StreamState& s) {
        StreamHandOver& h = e->handOver.streams;
        h.inputs[kChannel].offered.store(&s);
        h.newInputs.fetch_or(slotBit(kChannel));
        ::adoptStreams(e->mixRecords(), false);
        ASSERT_EQ(e->mix.channelInputs[kChannel].stream, &s);
    }
    uint32_t period() const { return e->handOver.streams.inputPeriodFrames[kChannel].load(); }
    uint32_t channels() const { return e->handOver.streams.inputChannels[kChannel].load(); }
    uint64_t replaced() const { return e->handOver.streams.replacedInputs[kChannel].load(); }

    SimEngine e;
};

TEST_F(StreamAdoption, PublishesThePeriodAndChannelsAndCountsAStreamAdoptedOverAnother) {
    StreamState first, second, third;
    first.mix.pacing.setpointPeriodFrames = 0;  // none known: a pass's frames
    first.mix.pacing.channels = 1;
    second.mix.pacing.setpointPeriodFrames = 441;
    second.mix.pacing.channels = 2;
    third.mix.pacing.setpointPeriodFrames = 128;
    third.mix.pacing.channels = 6;  // not a source the engine reads: stereo

    offerAndAdopt(first);
    EXPECT_EQ(period(), 480u);
    EXPECT_EQ(channels(), 1u);
    EXPECT_EQ(replaced(), 0u) << "the channel had no stream";

    offerAndAdopt(second);
    EXPECT_EQ(period(), 441u);
    EXPECT_EQ(channels(), 2u);
    EXPECT_EQ(replaced(), 1u);

    resetInputState(e->mix, e->handOver, kChannel);
    EXPECT_EQ(period(), 0u);
    EXPECT_EQ(channels(), 0u);
    offerAndAdopt(third);
    EXPECT_EQ(period(), 128u);
    EXPECT_EQ(channels(), 2u);
    EXPECT_EQ(replaced(), 1u) << "the reset let the old stream go first";
}

}  // namespace

}  // namespace stream_adoption_test
