// The interface's speakers as an ASIO output pair playing its microphone, on
// the driver's stepped clock: the latency a client is shown for the output,
// a pass whose block the pair's rings refuse, and a mute cue in its meters.
#include "engine/core/meters/level_readings.h"
#include "engine/core/meters/mix_status.h"
#include "engine/core/outputs/mute_cue.h"
#include "engine/core/outputs/output_counters.h"
#include "tests/core/asio/asio_engine_fixture.h"

namespace asio_output_stage_test {

namespace {

constexpr uint32_t kPairOutput = 0;

class AsioOutputStage : public AsioEngineTest {
protected:
    void playMicOnThePair() {
        startDrivenEngine();
        bindMic(0, kAcmeMic);
        engine->setOutputDevice(kPairOutput, kAcmeSpeakers);
        engine->setRoute(0, kPairOutput, true);
        ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && outputKind(kPairOutput) == 2; }));
        for (int i = 0; i < 3; ++i) switchAndPass();
        ASSERT_EQ(clockSource(), MixClockSource::asio);
    }
    uint64_t discards() const { return engine->published.health.outputs[kPairOutput].read(kOutAsioDiscards); }
};

TEST_F(AsioOutputStage, ThePairsLatencyIsWhatStandsInItsRingsPlusTheRoutesBacklog) {
    playMicOnThePair();
    // A second of switches: the smoothed estimate has settled.
    for (int i = 0; i < 375; ++i) switchAndPass();
    MixStatus status;
    engine->copyMixStatus(status);
    ASSERT_EQ(status.hwActiveStripIds, std::vector<int32_t>{int32_t(kPairOutput)});
    // Each pass leaves one block (128 frames, 2.67 ms) in the rings for the
    // next switch, and the route holds at most a block or two of the mic back.
    const float blockMs = float(block) * 1000.0f / 48000.0f;
    EXPECT_GE(status.hwLatencyMs, blockMs * 0.9f);
    EXPECT_LE(status.hwLatencyMs, blockMs * 3.0f);
    EXPECT_FLOAT_EQ(status.hwActiveStripLatencies[0], status.hwLatencyMs);
}

// Three switches in one wake: the pass folds them and fills the rings with
// three blocks, of which each later switch plays one. The passes in between
// find blocks standing and are refused until the rings have run down.
TEST_F(AsioOutputStage, ARefusedPassKeepsTheMuteRampWhereItWasForTheFirstBlockPlayed) {
    playMicOnThePair();
    ASSERT_EQ(stepSimAsioDriver(kAcmeDriver, 3), 3);
    runPass();
    const uint64_t discardsBefore = discards();
    engine->setOutputMute(kPairOutput, true);
    switchAndPass();
    ASSERT_EQ(discards(), discardsBefore + 1) << "the pass was not refused";
    uint64_t refused = discards();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(engine->mix.outputAudibleGain[kPairOutput], 1.0f) << "the fade out began in a block nobody plays";
        switchAndPass();
        if (discards() == refused) break;
        refused = discards();
    }
    // The first block the pair takes again starts the fade from full gain:
    // one 128-frame step of the 240-frame ramp.
    EXPECT_NEAR(engine->mix.outputAudibleGain[kPairOutput], 1.0f - 128.0f / 240.0f, 1e-6f);
}

// A pair's cue is written into the block its meter and loudness read, so
// both show it.
TEST_F(AsioOutputStage, AMuteCueCountsInThePairsMeterAndLoudness) {
    startDrivenEngine();
    engine->setOutputDevice(kPairOutput, kAcmeSpeakers);
    engine->setRoute(1, kPairOutput, true);  // a channel without an input: the sends are silent
    ASSERT_TRUE(passUntil([&] { return outputKind(kPairOutput) == 2; }));
    for (int i = 0; i < 3; ++i) switchAndPass();
    ASSERT_EQ(clockSource(), MixClockSource::asio);
    MeterLevels levels;
    engine->takeInputMeters(levels);
    engine->setMuteCue(kCueMute, 1);
    bool cuePlayed = false;
    for (int i = 0; i < 60; ++i) {  // 160 ms of blocks
        switchAndPass();
        cuePlayed = cuePlayed || engine->mix.muteCue.mode == kCueMute;
    }
    ASSERT_TRUE(cuePlayed);
    engine->takeInputMeters(levels);
    float momentary[12];
    engine->readMomentaryLoudness(momentary);
    EXPECT_GT(levels.outputPeakDb[kPairOutput], -40.0f);
    EXPECT_GT(momentary[kPairOutput], -60.0f);
}

}  // namespace

}  // namespace asio_output_stage_test
