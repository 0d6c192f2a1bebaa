// The meter steps inside real mix passes: a bus carrying the test pattern is
// metered, limited, measured and reported, and the other outputs advance.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/core/mix/mix_thread.h"
#include "tests/core/mix_passes_on_test_thread.h"
#include "tests/core/engine_sim_fixture.h"

namespace mix_pass_meters_test {

namespace {
class MixPassMetersTest : public EngineSimTest {};

TEST_F(MixPassMetersTest, ABusCarryingAudioIsMeteredMeasuredAndReported) {
    auto e = newEngine();
    e->prepare(true);
    ASSERT_NE(e->mix.controlHandle, nullptr);
    MixThreadContext context;
    setUpMixThreadOnTestThread(e->mixRecords(), context);
    e->setRoute(0, 6, true);
    e->setTestOutputPattern(6, true);
    e->setOutputVolume(6, 4.0f);  // the pattern's ramp soon crosses the soft clip's knee
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runMixPass(e->mixRecords(), context, false);
    }

    MeterLevels meters;
    e->takeInputMeters(meters);
    EXPECT_GT(meters.outputPeakDb[6], -3.0f);
    EXPECT_LT(meters.outputPeakDb[6], 0.0f) << "the soft clip never reaches full scale";
    EXPECT_GT(meters.outputRmsDb[6], -20.0f);
    EXPECT_EQ(meters.outputPeakDb[7], -150.0f);
    EXPECT_EQ(meters.outputRmsDb[7], -150.0f);

    LimiterLevels limiter;
    e->takeMeterCounters(limiter);
    EXPECT_GT(limiter.gainReductionDb[6], 1.0f);
    EXPECT_GT(limiter.dutyPct[6], 10.0f);
    EXPECT_EQ(limiter.dutyPct[7], 0.0f);

    float momentary[12];
    e->readMomentaryLoudness(momentary);
    EXPECT_GT(momentary[6], -20.0f);
    EXPECT_EQ(momentary[7], -200.0f) << "silence filled in, measured as nothing";
    EXPECT_GE(e->mix.meters->output[7].shortCount, 4u) << "an unrouted output still advances";

    MixStatus status;
    e->copyMixStatus(status);
    EXPECT_EQ(status.clockSource, "none");
    EXPECT_EQ(status.busActiveStripIds, (std::vector<int32_t>{6}));
    EXPECT_TRUE(status.hwActiveStripIds.empty());
    EXPECT_GT(status.tickFrames, 0u);
    // The driver's own latency, as the bus writes report it, is the bus's driver part.
    EXPECT_EQ(status.busDriverLatencyKnown, e->mix.busWriter.buses[0].busLatencyKnown ? 1 : 0);
    EXPECT_EQ(status.busDriverLatencyMs, e->mix.busWriter.buses[0].busLatencyMs);
    EXPECT_GE(status.busLatencyMs, status.busDriverLatencyMs);
    tearDownMixThread(e->mixRecords(), context);
}
}  // namespace

}  // namespace mix_pass_meters_test
