// What the diagnostics learn of an ASIO interface in use: the report's areas
// for the host and for an output on the driver, and the drop watch's count of
// driver loads, which a restart of a running driver does not move.
#include "engine/core/meters/drop_watch_snapshot.h"
#include "engine/diagnostics/health_report.h"
#include "tests/core/asio/asio_engine_fixture.h"

namespace asio_report_areas_test {

namespace {

class AsioReportAreas : public AsioEngineTest {};

TEST_F(AsioReportAreas, AnInterfaceInUseRaisesTheHostAndOutputAreasAndCountsOneLoad) {
    startDrivenEngine();
    DropWatchSnapshot idle;
    engine->snapshotDropCounters(idle);
    EXPECT_EQ(idle.asioLoads, 0u);
    EXPECT_EQ(idle.asioRunning, 0u);
    EXPECT_FALSE(readHealthKinds(*engine).asioActive);

    bindMic(0, kAcmeMic);
    engine->setOutputDevice(0, kAcmeSpeakers);
    engine->setOutputDevice(1, kPlainSpeakers);
    ASSERT_TRUE(passUntil([&] { return inputKind(0) == kInputAsio && outputKind(0) == 2 && outputKind(1) == 1; }));
    for (int i = 0; i < 3; ++i) switchAndPass();

    const HealthKinds kinds = readHealthKinds(*engine);
    EXPECT_TRUE(kinds.asioActive);
    EXPECT_EQ(kinds.strip[0], 2u) << "an output on the driver";
    EXPECT_EQ(kinds.strip[1], 1u) << "a render stream";
    DropWatchSnapshot running;
    engine->snapshotDropCounters(running);
    EXPECT_EQ(running.asioLoads, 1u);
    EXPECT_EQ(running.asioRunning, 1u);
    EXPECT_EQ(running.stripClass[0], 2u);
    EXPECT_EQ(running.stripClass[1], 1u);
}

}  // namespace

}  // namespace asio_report_areas_test
