// A running engine writing a test pattern to bus 2 of the simulated driver:
// what the driver's request log shows, what a recorder of the bus receives,
// and the WRITE_BUS fall-back of a legacy driver. The engine runs on the
// manual clock, one 10 ms tick at a time.
#include <gtest/gtest.h>

#include <cmath>

#include "common/bus_protocol.h"
#include "engine/core/outputs/test_output_pattern.h"
#include "platform/win/clock.h"
#include "tests/core/engine_sim_fixture.h"

namespace bus_output_e2e_test {

namespace {

constexpr uint32_t kBus = 2;
constexpr uint32_t kBusOutput = kBus + 6;

std::vector<DriverRequestRecord> busWrites(int64_t fromQpc, int64_t toQpc) {
    std::vector<DriverRequestRecord> out;
    for (const auto& r : driverRequestLog())
        if ((r.code == WRITE_BUS_V2 || r.code == WRITE_BUS) && r.qpc >= fromQpc && r.qpc < toQpc) out.push_back(r);
    return out;
}

void startPatternOnBus2(AudioEngine& e) {
    e.setTestOutputPattern(kBusOutput, true);
    e.setRoute(0, kBusOutput, true);
}

// The passes after `from` up to and including the one at `to`.
std::vector<DriverRequestRecord> busWritesAfter(int64_t from, int64_t to) { return busWrites(from + 1, to + 1); }

class BusOutputTest : public EngineSimTest {
protected:
    ManualClock clock;
};

TEST_F(BusOutputTest, PatternOnBus2GoesOutAsOneStampedV2WritePerPass) {
    auto e = newEngine();
    testing::internal::CaptureStdout();
    e->start(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[AudioEngine] Vocari driver control device opened \xE2\x80\x94 bus IOCTL write path active\n");
    ASSERT_NE(e->mix.controlHandle, nullptr);
    startPatternOnBus2(*e);
    ASSERT_TRUE(firstPass(*e));
    for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(nextPass(*e));  // the route applied, the timeline steady
    ASSERT_GT(e->published.health.bus[kBus].v2Attempts.read(), 0u);

    constexpr size_t kPasses = 200;
    const int64_t from = qpcNow();
    for (size_t pass = 0; pass < kPasses; ++pass) ASSERT_TRUE(nextPass(*e)) << pass;
    const auto writes = busWritesAfter(from, qpcNow());
    ASSERT_EQ(writes.size(), kPasses) << "a steady timeline writes each pass as one chunk";
    for (const auto& r : writes) {
        EXPECT_EQ(r.code, WRITE_BUS_V2);
        EXPECT_EQ(r.lane, kBus);
        EXPECT_EQ(r.rate, 48000u);
        EXPECT_EQ(r.frames, 480u) << "timer passes carry 480 as the clock block";
        EXPECT_EQ(r.payloadBytes, 3840u) << "a tick on time mixes 480 frames";
        EXPECT_EQ(r.inBytes, 3880u);
        EXPECT_EQ(r.outBytes, 72u);
        EXPECT_EQ(r.stamped, 1u);
    }

    stopOnManualClock(*e);
    EXPECT_EQ(e->mix.busWriter.buses[kBus].busPath, 0x808u);
    EXPECT_EQ(e->published.health.bus[kBus].writeFails.read(), 0u);
    EXPECT_EQ(e->published.health.bus[kBus].v2IoFails.read(), 0u);
    for (uint32_t b = 0; b < 6; ++b) {
        if (b == kBus) continue;
        EXPECT_EQ(e->published.health.bus[b].v2Attempts.read(), 0u) << "an unrouted bus writes nothing";
    }
}

void recordBus2AndCheckThePattern();

// Unstamped writes (a legacy driver) queue behind each other in the lane.
TEST_F(BusOutputTest, RecorderOfBus2HearsEveryPatternFrameInOrderThroughWriteBus) {
    setDriverLegacyMode(true);
    recordBus2AndCheckThePattern();
}

// Stamped writes are due at the pass's start, behind the driver's clock; the
// driver's own delay places them ahead of its reader, so none is late.
TEST_F(BusOutputTest, RecorderOfBus2HearsEveryPatternFrameInOrderThroughWriteBusV2) {
    recordBus2AndCheckThePattern();
}

void recordBus2AndCheckThePattern() {
    auto e = EngineSimTest::newEngine();
    testing::internal::CaptureStdout();
    e->start(true);
    testing::internal::GetCapturedStdout();
    startPatternOnBus2(*e);
    ASSERT_TRUE(EngineSimTest::firstPass(*e));

    // Record 1.5 s from the lane's current position, reading after every pass.
    uint64_t position = kLaneWritePosition;
    uint32_t got = 0;
    float none[2];
    ASSERT_TRUE(readDriverLane(LaneKind::Bus, kBus, position, none, 0, got));
    std::vector<float> recorded;
    std::vector<float> block(2 * 4800);
    for (int pass = 0; pass < 150; ++pass) {
        ASSERT_TRUE(EngineSimTest::nextPass(*e)) << pass;
        ASSERT_TRUE(readDriverLane(LaneKind::Bus, kBus, position, block.data(), 4800, got));
        recorded.insert(recorded.end(), block.begin(), block.begin() + 2 * got);
    }
    EngineSimTest::stopOnManualClock(*e);
    ASSERT_GT(recorded.size() / 2, 48000u) << "over a second of audio";

    // Skip to the first pattern frame. Every pattern frame must then follow
    // the one before it: the engine neither drops nor repeats a frame, and
    // with every tick on time the driver never runs dry.
    size_t i = 0;
    while (i < recorded.size() / 2 && recorded[2 * i] == 0.0f) ++i;
    ASSERT_LT(i, size_t(4800)) << "the pattern arrives within 100 ms of recording";
    const float step = TestOutputPattern::left(1) - TestOutputPattern::left(0);
    size_t breaks = 0, silent = 0;
    float prev = recorded[2 * i];
    for (size_t k = i + 1; k < recorded.size() / 2; ++k) {
        const float cur = recorded[2 * k];
        EXPECT_EQ(recorded[2 * k + 1], -cur);
        if (cur == 0.0f) {
            ++silent;
            continue;
        }
        const bool next = std::fabs(cur - prev - step) < 1e-6f ||
                          (cur == TestOutputPattern::left(0) && prev == TestOutputPattern::left(4799));
        if (!next) ++breaks;
        prev = cur;
    }
    const size_t frames = recorded.size() / 2 - i;
    EXPECT_EQ(breaks, 0u) << "of " << frames << " frames";
    EXPECT_EQ(silent, 0u) << "of " << frames << " frames";
}

TEST_F(BusOutputTest, LegacyDriverFallsBackOnceAndANewHandleTriesV2Again) {
    setDriverLegacyMode(true);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto e = newEngine();
        testing::internal::CaptureStdout();
        const int64_t from = qpcNow();
        e->start(true);
        testing::internal::GetCapturedStdout();
        startPatternOnBus2(*e);
        ASSERT_TRUE(firstPass(*e));
        while (e->published.health.bus[kBus].framesWritten.read() < 48000) ASSERT_TRUE(nextPass(*e));
        stopOnManualClock(*e);
        const auto writes = busWritesAfter(from, qpcNow());

        ASSERT_GT(writes.size(), 50u);
        EXPECT_EQ(writes.front().code, WRITE_BUS_V2) << "the new handle tries V2 first";
        EXPECT_EQ(writes.front().error, ERROR_INVALID_FUNCTION);
        EXPECT_EQ(writes[1].code, WRITE_BUS) << "the same samples follow at once";
        EXPECT_EQ(writes.front().inBytes, writes[1].inBytes + 16) << "the same payload, the shorter header";
        size_t v2 = 0;
        for (const auto& r : writes) {
            v2 += r.code == WRITE_BUS_V2;
            if (r.code != WRITE_BUS) continue;
            EXPECT_EQ(r.payloadBytes, 3840u) << "a tick on time mixes 480 frames";
            EXPECT_EQ(r.inBytes, 3864u);
        }
        EXPECT_EQ(v2, 1u) << "never again on that handle";
        EXPECT_EQ(e->mix.busWriter.v2FallbackCount.load(), 1u);
        EXPECT_EQ(e->mix.busWriter.buses[kBus].busPath, 0x801u);
        EXPECT_FALSE(e->mix.busWriter.buses[kBus].busLatencyKnown);
        EXPECT_EQ(e->published.health.bus[kBus].writeFails.read(), 0u);
    }
}

}  // namespace

}  // namespace bus_output_e2e_test
