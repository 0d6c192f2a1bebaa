// An AI-mode stage driven through a stand-in converter: its rings and queued
// silence, its ready and failed bits, and what the mix thread hears when the
// conversion worker halts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/persona/persona_stage.h"
#include "tests/support/silent_rvc_stream.h"
#include "tests/support/wait_for.h"

namespace persona_stage_ai_test {

namespace {

// Converts nothing; throws from push once `failPush` is set, as a converter
// whose model run failed does.
class StandInStream final : public SilentRvcStream {
public:
    // Static, because the maker creates the stream inside the stage and the test holds no pointer
    // to it. Atomic, because the test sets it while the conversion worker reads it.
    static inline std::atomic<bool> failPush{false};
    // SetUp does not zero this count, so a test compares it with a value read beforehand.
    static inline std::atomic<int> resets{0};
    void push(const float*, int) override {
        if (failPush.load()) throw std::runtime_error("model run failed");
    }
    void reset() override { resets.fetch_add(1); }
    // The range check lets a test see that a refusal by the stream comes back through the stage.
    bool setIndexRate(float rate) override { return rate >= 0.0f && rate <= 1.0f; }
    bool setPitchShift(int32_t semitones) override { return semitones >= -48 && semitones <= 48; }
};

class PersonaStageAi : public ::testing::Test {
protected:
    // The maker is replaced for every stream built afterwards, so the earlier one is kept and
    // TearDown puts it back. The flag is static and outlives each test: a failure set by one would
    // otherwise reach the next.
    void SetUp() override {
        StandInStream::failPush = false;
        previous = RvcStream::replaceMaker([](const RvcStreamConfig&) { return std::make_unique<StandInStream>(); });
    }
    void TearDown() override { RvcStream::replaceMaker(previous); }
    // dspMode is left at its default, which makes this an AI stage, so the block length is checked
    // and a stream is made.
    static PersonaStageHandle build(double blockMs) {
        PersonaConfig c;
        c.blockMs = blockMs;
        return PersonaStage::create(c, 48000, true, nullptr, 0, nullptr);
    }
    RvcStream::Maker previous;
};

}  // namespace

TEST_F(PersonaStageAi, BlockLengthsFromFiveTo970MillisecondsBuild) {
    for (double blockMs : {5.0, 60.0, 970.0}) {
        PersonaStageHandle stage = build(blockMs);
        ASSERT_TRUE(stage) << blockMs;
        EXPECT_TRUE(stage->isAiStage());
        EXPECT_TRUE(stage->isReady());
        EXPECT_EQ(stage->inputRingCapacity(), 131072u);
    }
    PersonaStageHandle stage = build(60.0);
    // 8640 frames are 180 ms at 48 kHz, three blocks of 60 ms. That ratio does not hold for every
    // length: a 5 ms block queues 70 ms. The output ring holds this silence from the start, before
    // any conversion.
    EXPECT_EQ(stage->prefillFrames(), 8640);
    EXPECT_EQ(stage->outputRingFill(), 8640u);
}

TEST_F(PersonaStageAi, LiveSettingsGoToTheStreamAndAResetIsAcknowledged) {
    PersonaStageHandle stage = build(60.0);
    EXPECT_TRUE(stage->setIndexRate(0.3f));
    EXPECT_FALSE(stage->setIndexRate(2.0f));
    EXPECT_FALSE(stage->setPitchShift(60));
    EXPECT_TRUE(stage->setRetrievalIndex("r", "c", "a"));
    const int before = StandInStream::resets.load();
    EXPECT_TRUE(stage->requestResetAndWait());
    // The count has already risen when the call returns true, so the wait covers the reset itself
    // and not just the request.
    EXPECT_EQ(StandInStream::resets.load(), before + 1);
}

TEST_F(PersonaStageAi, AHaltedWorkerPlaysOutItsQueueThenSilenceAndRaisesTheFailedBit) {
    PersonaStageHandle stage = build(5.0);  // 70 ms queued: 3360 samples, 7 blocks of 480
    std::atomic<uint32_t> failed{0}, ready{0};
    // The stage became ready before it had masks, so attaching must raise the ready bit at once.
    stage->attachMasks(&failed, &ready, 1u << 3);
    EXPECT_EQ(ready.load(), 1u << 3);
    EXPECT_EQ(failed.load(), 0u);
    StandInStream::failPush = true;
    std::vector<float> block(960, 0.25f);
    stage->process(block.data(), 480, 2);  // input reaches the worker, whose push throws
    // The push throws on the worker's thread, some time after process returns, so the failed bit
    // can only be read after waiting for it.
    ASSERT_TRUE(waitFor([&] { return stage->hasFailed(); }));
    EXPECT_EQ(failed.load(), 1u << 3);
    // With the call above these make seven passes of 480 frames, which take exactly the 3360
    // queued samples. The halted worker adds nothing, yet no pass runs short.
    for (int pass = 1; pass < 7; ++pass) stage->process(block.data(), 480, 2);
    EXPECT_EQ(stage->underruns(), 0u);
    for (int pass = 0; pass < 3; ++pass) {
        // Refilled on each pass so that the zeros expected below must have been written by
        // process, not left over from the pass before.
        std::fill(block.begin(), block.end(), 0.25f);
        stage->process(block.data(), 480, 2);
        EXPECT_EQ(block, std::vector<float>(960, 0.0f));
    }
    EXPECT_EQ(stage->underruns(), 3u);
    // One count goes up by one for each short call, the other by the frames that were missing,
    // here the whole 480.
    EXPECT_EQ(stage->underrunFrames(), 3u * 480u);
}

}  // namespace persona_stage_ai_test
