// What the engine reports of a speaker output, in a running engine on the
// manual counter: the frames a device that ran dry played without data, and
// its meter and loudness while a mute cue plays into it.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/meters/level_readings.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/outputs/mute_cue.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/devices/stream_state.h"
#include "platform/sim/timer_faults.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/impulse_timing.h"

namespace speaker_output_reports_test {

namespace {

constexpr uint32_t kSpeakers = 0;

class SpeakerOutputReports : public EngineSimTest {
protected:
    void TearDown() override {
        engine.reset();
        EngineSimTest::TearDown();
    }

    bool playSpeakers() {
        engine = newEngine();
        engine->start(false);
        engine->setOutputDevice(kSpeakers, impulse_timing::kSpeakers);
        if (!adoptStreams(*engine, {}, {kSpeakers})) return false;
        for (int i = 0; i < 20; ++i) tick();
        return true;
    }
    // A tick `ms` late (0: on time); the pass after it mixes the wait up to
    // its ceiling. The clock moves only once the mix thread waits for it: the
    // pass a step lets through is waited for only when its thread was waiting
    // as the step began, and a pass still on its way to its wait (as one is
    // when the last pass has only just begun) would run after the test had
    // read its figures.
    bool passLateBy(int64_t ms) {
        const std::thread::id mix = engine->mixThread.get_id();
        if (!waitFor([&] { return TestClock::inTimedWait(mix); }, 60.0)) return false;
        const uint64_t before = engine->published.health.clock.ticks.read();
        if (ms > 0) injectLateTimerFires(1, uint32_t(ms));
        TestClock::advance(kPassTicks + ms * kTicksPerMs);
        return waitFor([&] {
            return engine->published.health.clock.ticks.read() == before + 1 && engine->mixPassCount() == before + 2;
        }, 60.0);
    }
    static double framesBetween(int64_t from, int64_t to) { return double(to - from) * 48000.0 / double(kQpcFrequency); }
    const OutputCounterBlock& counters() const { return engine->published.health.outputs[kSpeakers]; }

    ManualClock clock;
    SimEngine engine;
};

// The device plays on past the last write for as long as that write left it
// queued (what stood before it plus what it added); only beyond that is it dry.
TEST_F(SpeakerOutputReports, ADryDeviceCountsOnlyWhatPlayedPastTheFramesQueuedAtTheLastWrite) {
    ASSERT_TRUE(playSpeakers());
    // A late tick fills the speakers' buffer; the next, on time, finds much of it still queued.
    ASSERT_TRUE(passLateBy(20));
    ASSERT_TRUE(passLateBy(0));
    const RenderOutputRecord& record = engine->mix.outputStreams[kSpeakers]->output;
    // The speakers play a frame per 1/48000 s: what they hold now and what
    // they played since the last write make what that write left queued.
    UINT32 padding = 0;
    ASSERT_EQ(record.client->GetCurrentPadding(&padding), S_OK);
    const int64_t lastWrite = record.lastWriteQpc;
    const double queued = padding + framesBetween(lastWrite, qpcNow());
    // A wait that runs the device dry for less than a period past what it held.
    const int64_t lateMs = int64_t(std::ceil((queued + 240.0) / 48.0)) - 10;
    SCOPED_TRACE(testing::Message() << queued << " frames queued, " << lateMs << " ms late");
    ASSERT_GE(lateMs, 1);
    ASSERT_LE(lateMs, 40);
    const uint64_t dryTicks = counters().read(kOutDeviceDryTicks);
    const uint64_t dryFrames = counters().read(kOutDeviceDryFrames);
    const uint64_t longDry = counters().read(kOutDeviceLongDryTicks);

    ASSERT_TRUE(passLateBy(lateMs));
    const double dry = framesBetween(lastWrite, record.lastWriteQpc) - queued;
    ASSERT_GT(dry, 0.0);
    ASSERT_LT(dry, 480.0) << "a shorter spell than the speakers' period";
    EXPECT_EQ(counters().read(kOutDeviceDryTicks), dryTicks + 1);
    EXPECT_NEAR(double(counters().read(kOutDeviceDryFrames) - dryFrames), dry, 1.0);
    EXPECT_EQ(counters().read(kOutDeviceLongDryTicks), longDry);
    stopOnManualClock(*engine);
}

// The cue is the speakers' own confirmation, not program audio: it is heard
// but left out of the level and loudness a client is shown for the output.
TEST_F(SpeakerOutputReports, AMuteCueIsPlayedButLeftOutOfTheMeterAndLoudness) {
    ASSERT_TRUE(playSpeakers());
    engine->setRoute(1, kSpeakers, true);  // a channel without an input: the sends are silent
    engine->setMuteCue(kCueMute, 1);
    bool cuePlayed = false;
    for (int i = 0; i < 15; ++i) {
        tick();
        cuePlayed = cuePlayed || engine->mix.muteCue.mode == kCueMute;
    }
    ASSERT_TRUE(cuePlayed);
    MeterLevels levels;
    engine->takeInputMeters(levels);
    float momentary[12];
    engine->readMomentaryLoudness(momentary);
    EXPECT_EQ(levels.outputPeakDb[kSpeakers], -150.0f);
    EXPECT_LT(momentary[kSpeakers], -100.0f);
    stopOnManualClock(*engine);
}

}  // namespace

}  // namespace speaker_output_reports_test
