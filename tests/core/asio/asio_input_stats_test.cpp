// The statistics of a channel fed by an ASIO input pair, as the health
// report reads them: the samples read and how many clipped, one pair read a
// pass (none skewed while the host moves both sides together), and an empty
// read on a pass whose wait for a switch timed out.
#include "engine/base/alloc_audit.h"
#include "engine/diagnostics/health_report.h"
#include "tests/core/asio/asio_engine_fixture.h"

namespace asio_input_stats_test {

namespace {

class AsioInputStats : public AsioEngineTest {
protected:
    void startReading(double level) {
        ASSERT_EQ(changeSimAsioDriver(kAcmeDriver, [&](SimAsioDriverSetup& s) { s.inputLevel = level; }), "");
        startDrivenEngine();
        bindMic(0, kAcmeMic);
        ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio; }));
        for (int i = 0; i < 3; ++i) switchAndPass();
    }
    const CaptureHealth& health() const { return engine->published.health.capture[0]; }
};

TEST_F(AsioInputStats, EachSwitchIsReadAsOnePairWithItsSamplesAndClipping) {
    startReading(1.5);  // the driver's integers hold at full scale: many samples clip
    const uint64_t samples = health().appendedSamples.read();
    const uint64_t clipped = health().clippedSamples.read();
    const uint64_t reads = health().asioPairReads.read();
    AllocAuditTarget audit;
    engine->mix.passAudit = &audit;
    for (int i = 0; i < 4; ++i) switchAndPass();
    EXPECT_EQ(health().appendedSamples.read() - samples, 4u * 2u * uint64_t(block));
    EXPECT_GT(health().clippedSamples.read() - clipped, uint64_t(block));
    EXPECT_EQ(health().asioPairReads.read() - reads, 4u);
    EXPECT_EQ(health().asioPairSkewFrames.read(), 0u);
    EXPECT_EQ(health().asioPairOffsetMax.mirror.load(), 0u);
    EXPECT_EQ(health().asioRingDropFrames.read(), 0u);

    // A wait that times out reads nothing, and says so as an empty pair read.
    runPass();
    engine->mix.passAudit = nullptr;
    EXPECT_EQ(audit.events.load(), 0u) << "reading, counting and the stalled pass allocate nothing";
    ASSERT_EQ(engine->published.health.mix.asioClockTimeouts.read(), 1u);
    EXPECT_EQ(health().asioPairReads.read() - reads, 5u);
    EXPECT_EQ(health().appendedSamples.read() - samples, 4u * 2u * uint64_t(block));
    EXPECT_EQ(health().asioPairSkewFrames.read(), 0u);

    // What the health report takes of them.
    const HealthReadings readings = readHealthReadings(*engine);
    EXPECT_EQ(readings.capture[0].asioPairComparisons, health().asioPairReads.read());
    EXPECT_EQ(readings.capture[0].examinedSamples, health().appendedSamples.read());
    EXPECT_EQ(readings.capture[0].clippedSamples, health().clippedSamples.read());
}

TEST_F(AsioInputStats, AQuietPairClipsNothing) {
    startReading(0.5);
    const uint64_t samples = health().appendedSamples.read();
    for (int i = 0; i < 4; ++i) switchAndPass();
    EXPECT_EQ(health().appendedSamples.read() - samples, 4u * 2u * uint64_t(block));
    EXPECT_EQ(health().clippedSamples.read(), 0u);
}

}  // namespace

}  // namespace asio_input_stats_test
