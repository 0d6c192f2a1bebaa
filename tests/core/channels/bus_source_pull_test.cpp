// A bus-source channel's lane reads against the simulated driver: how a new
// stream is planned, where the first reads land in the lane, what a skip by
// the driver does, and how the drift servo holds the backlog when the
// driver's clock runs fast.
#include "engine/core/channels/bus_source_pull.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/bus_protocol.h"
#include "engine/base/alloc_audit.h"
#include "engine/core/channels/input_resync.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/outputs/control_device.h"
#include "engine/devices/capture_slot_streams.h"
#include "platform/sim/lane_player.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace bus_source_pull_test {

namespace {

DeviceSlot busSourceSlot(int32_t source, double rate) {
    DeviceSlot slot;
    slot.request.kind = kRequestBusSource;
    slot.request.sourceIndex = source;
    slot.request.rate = rate;
    slot.request.resampler = std::make_shared<PolyphaseSrc>(rate);
    return slot;
}

constexpr uint32_t kErrorGenFailure = 31;

// The count a lane counter adds to the levels member that sums it.
uint64_t levelsCount(const BusSourceCounters& k, const std::string& member) {
    uint64_t sum = 0;
    for (size_t i = 0; i < kSourceCounterCount; ++i) {
        const char* m = kSourceCounterSpecs[i].levelsMember;
        if (m && member == m) sum += k.counts.read(i);
    }
    return sum;
}

std::vector<DriverRequestRecord> laneReads() {
    std::vector<DriverRequestRecord> reads;
    for (const DriverRequestRecord& r : driverRequestLog())
        if (r.code == READ_LANE) reads.push_back(r);
    return reads;
}

class BusSourcePull : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        control = openControlDevice();
        ASSERT_NE(control, nullptr);
        streams.controlDeviceOpen = true;
        buffer.resize(sizeof(LaneReadRequest) + kLaneReadMaxBytes);
        scratch.resize(288000);
    }
    void TearDown() override {
        streams.releaseAll();
        if (control) CloseHandle(control);
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
    }

    StreamState& open(int32_t source, double rate) {
        DeviceSlot slot = busSourceSlot(source, rate);
        EXPECT_TRUE(streams.open(2, slot));
        pullCapacity = slot.pullCapacity;
        return *streams.stream(2);
    }

    // One pass: the player renders 10 ms on its clock, the lane is read, and a
    // route to the channel takes 480 frames.
    uint32_t pass(StreamState& s, LanePlayer& player) {
        TestClock::advanceMs(10);
        player.pump();
        LaneReadContext c;
        c.control = control;
        c.buffer = buffer.data();
        c.scratch = scratch.data();
        c.scratchFrames = uint32_t(scratch.size() / 2);
        c.passFrames = 480;
        c.routed = true;
        c.counters = &counters;
        c.driftPpm = &driftPpm;
        const uint32_t appended = readBusSourceLane(s, c);
        s.mix.pending.consume(std::min(480u, s.mix.pending.frames()));
        return appended;
    }

    TempDir root;
    ManualClock clock;
    HANDLE control = nullptr;
    CaptureSlotStreams streams{7, 480, nullptr};
    std::vector<uint8_t> buffer;
    std::vector<float> scratch;
    uint32_t pullCapacity = 0;
    BusSourceCounters counters;
    std::atomic<float> driftPpm{0};
};

}  // namespace

TEST(BusSourcePlan, CushionsChunksAndDrift) {
    EXPECT_EQ(busCushionFrames(480, 480), 960.0);
    EXPECT_EQ(busCushionFrames(1024, 480), 1536.0);
    EXPECT_NEAR(smoothingAlpha(4800, 48000), 1.0 - std::exp(-1.0), 1e-12);
    EXPECT_EQ(smoothingAlpha(480, 0), 1.0);

    struct ChunkCase {
        double rate;
        uint32_t passBlock, deviceBlock;
        uint32_t chunk, pullCapacity;
    };
    const ChunkCase chunks[] = {
        {48000, 480, 480, 2400, 2566},
        {44100, 480, 480, 2205, 2566},
        {48000, 256, 256, 2400, 2566},  // the pass block counts as at least 1440
        {48000, 2048, 1024, 3584, 3584 + 224 + 16},
        {0, 480, 0, 2400, 2566},  // no device block: the pass block stands in
    };
    for (const ChunkCase& c : chunks) {
        SCOPED_TRACE(c.rate);
        BusSourceLane lane;
        lane.ringRate = c.rate;
        uint32_t capacity = 0;
        ASSERT_TRUE(planLaneChunk(lane, 480, c.passBlock, c.deviceBlock, capacity));
        EXPECT_EQ(lane.laneChunkFrames, c.chunk);
        EXPECT_EQ(capacity, c.pullCapacity);
        EXPECT_FALSE(planLaneChunk(lane, 480, c.passBlock, c.deviceBlock, capacity));
    }

    BusSourceLane lane;
    lane.firstDelivery = true;
    EXPECT_EQ(laneAnchorCushionFrames(lane, 480, 480, 480), 1440u);
    lane.laneDelayFrames = 700;
    EXPECT_EQ(laneAnchorCushionFrames(lane, 480, 480, 480), 700u);
    lane.laneDelayFrames = 0;
    lane.firstDelivery = false;
    EXPECT_EQ(laneAnchorCushionFrames(lane, 480, 480, 480), 0u);

    // A backlog 960 frames over a 960-frame cushion pulls at the limit.
    BusDrift drift;
    drift.targetFrames = 960;
    EXPECT_DOUBLE_EQ(laneDriftRatio(drift, 1920, 1920, 1.0, 0.05, 0.003), 1.003);
    drift = BusDrift{};
    drift.targetFrames = 960;
    // A backlog 192 frames short asks for -0.005, held at -0.003, of which alpha 0.5 is taken.
    EXPECT_NEAR(laneDriftRatio(drift, 960 - 192, 1920, 0.5, 0.05, 0.003), 1.0 - 0.0015, 1e-12);
    EXPECT_NEAR(laneDriftRatio(drift, 960 + 38.4, 1920, 1.0, 0.05, 0.003), 1.001, 1e-12);
}

TEST_F(BusSourcePull, OpenPlansTheStreamAndLogsItsSource) {
    struct Case {
        int32_t source;
        double rate;
        uint32_t chunk;
        bool control;
    };
    const Case cases[] = {{0, 48000, 2400, true}, {3, 44100, 2205, true}, {5, 96000, 4800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        streams.controlDeviceOpen = c.control;
        StreamState& s = open(c.source, c.rate);
        EXPECT_EQ(s.device.name, "vocari-source-" + std::to_string(c.source));
        EXPECT_EQ(s.device.inputKind, kInputBusSource);
        EXPECT_EQ(s.mix.lane.laneChunkFrames, c.chunk);
        EXPECT_TRUE(s.mix.lane.firstDelivery);
        EXPECT_FALSE(s.mix.lane.laneAnchored);
        const uint32_t m = uint32_t(std::ceil(c.chunk * 48000.0 / c.rate));
        EXPECT_EQ(pullCapacity, m + m / 16 + 16);
        ASSERT_EQ(streams.openLog.count, 1u);
        const EngineEvent& e = streams.openLog.records[0];
        EXPECT_EQ(e.code, kEventBusSourceOpened);
        const uint64_t args[5] = {uint64_t(c.source), uint64_t(c.rate), 2, 480, c.control ? 0u : 1u};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(e.args[i], args[i]) << i;
        streams.takeDown(2);
    }
}

TEST_F(BusSourcePull, FirstReadsStartBehindTheNewestAudioAndASkipReanchors) {
    LanePlayer player(0, SourceSpec{"sine", 440.0, 0.5, ""}, 48000, 0.0);
    StreamState& s = open(0, 48000);
    for (int i = 0; i < 300; ++i) {  // three seconds of audio in the lane
        TestClock::advanceMs(10);
        player.pump();
    }
    for (int i = 0; i < 5; ++i) pass(s, player);
    auto reads = laneReads();
    ASSERT_GE(reads.size(), 6u);
    EXPECT_EQ(reads[0].position, 0u);
    EXPECT_EQ(reads[0].payloadBytes, kLaneReadMaxBytes);
    EXPECT_EQ(reads[1].position, reads[0].returnedPosition - 11520);
    for (size_t i = 1; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].payloadBytes, 19200u) << i;
        if (i > 1) {
            EXPECT_EQ(reads[i].position, reads[i - 1].returnedPosition) << i;
        }
    }
    EXPECT_EQ(counters.counts.read(kSourceReads), 6u);
    EXPECT_EQ(counters.counts.read(kSourceDataReads), 5u);
    EXPECT_EQ(counters.counts.read(kSourceReseeds), 0u);

    // The reader fell two seconds behind: the driver moves it up, which is no delivery.
    s.mix.lane.lanePosition = 0;
    const uint32_t before = s.mix.pending.frames();
    EXPECT_EQ(pass(s, player), 0u);
    EXPECT_EQ(counters.counts.read(kSourceReseeds), 1u);
    EXPECT_EQ(counters.counts.read(kSourceReseeds), 1u);
    EXPECT_FALSE(s.mix.lane.laneAnchored);
    EXPECT_LE(s.mix.pending.frames(), before);
    pass(s, player);
    reads = laneReads();
    const DriverRequestRecord& anchor = reads[reads.size() - 2];
    EXPECT_EQ(anchor.position, 0u);
    EXPECT_EQ(anchor.payloadBytes, kLaneReadMaxBytes);
    // Not a first delivery: the re-anchored reader starts at the newest audio.
    EXPECT_EQ(reads.back().position, anchor.returnedPosition);
    EXPECT_TRUE(s.mix.lane.laneAnchored);
}

TEST_F(BusSourcePull, DriftServoTracksAFastDriverClock) {
    setDriverClockPpmSetting(500.0);
    LanePlayer player(0, SourceSpec{"sine", 440.0, 0.5, ""}, 48000, 500.0);
    StreamState& s = open(0, 48000);
    uint32_t most = 0;
    for (int i = 0; i < 6000; ++i) {  // one minute of passes
        pass(s, player);
        if (i > 200) most = std::max(most, s.mix.pending.frames());
    }
    EXPECT_NEAR(driftPpm.load(), -500.0f, 60.0f);
    EXPECT_NEAR(counters.driftCushionFrames.load(), 960.0f, 0.0f);
    EXPECT_LT(std::fabs(counters.driftGapFrames.load()), 100.0f);
    EXPECT_LT(most, 960u + 2 * 480u);  // held at the cushion, never running away
    EXPECT_EQ(counters.counts.read(kSourceReseeds), 0u);
    EXPECT_EQ(counters.counts.read(kSourceReadFails), 0u);
    EXPECT_EQ(counters.counts.read(kSourcePartialReads), 0u);
}

// The driver refuses reads: the source line counts every failed read, the
// session's driver_read_fails only those of regular reads, not of anchoring.
TEST_F(BusSourcePull, FailedAnchorReadsAreNoDriverReadFails) {
    LanePlayer player(0, SourceSpec{"sine", 440.0, 0.5, ""}, 48000, 0.0);
    StreamState& s = open(0, 48000);
    injectRequestError(READ_LANE, kErrorGenFailure);
    EXPECT_EQ(pass(s, player), 0u);
    EXPECT_EQ(counters.counts.read(kSourceReadFails), 1u);
    EXPECT_EQ(counters.counts.read(kSourceDataReads), 0u);
    EXPECT_EQ(levelsCount(counters, "driver_read_fails"), 0u) << "the anchor read failed";

    EXPECT_EQ(pass(s, player), 0u);
    EXPECT_EQ(counters.counts.read(kSourceReadFails), 2u);
    EXPECT_EQ(levelsCount(counters, "driver_read_fails"), 1u) << "a regular read failed";

    s.mix.lane.laneAnchored = false;  // as after the driver skipped the reader ahead
    EXPECT_EQ(pass(s, player), 0u);
    injectRequestError(READ_LANE, 0);
    EXPECT_EQ(counters.counts.read(kSourceReadFails), 3u);
    EXPECT_EQ(levelsCount(counters, "driver_read_fails"), 1u);
}

// A clock skip leaves the routes behind the backlog they held before it
// until they catch up: the lane read of that pass takes no drift reading from
// the backlog, and the first one after the catch-up reads what the routes
// still have ahead of them.
TEST_F(BusSourcePull, ACatchingUpChannelSeedsItsDriftOnlyOnceItsRoutesCaughtUp) {
    constexpr uint32_t kChannel = 2, kBus = 8;
    LanePlayer player(0, SourceSpec{"sine", 440.0, 0.5, ""}, 48000, 0.0);
    StreamState& s = open(0, 48000);
    auto engine = EngineSimTest::newEngine();
    engine->prepare(true);
    const MixRecords records = engine->mixRecords();
    MixThreadState& mix = engine->mix;
    mix.channelInputs[kChannel].stream = &s;
    mix.channelInputs[kChannel].active = true;
    RouteState& route = mix.routeState.at(kChannel, kBus);
    route.live = true;
    route.readPosition = 0;
    const auto lanePass = [&] {
        TestClock::advanceMs(10);
        player.pump();
        return pullBusSource(records, kChannel, s, 480, 480, 480);
    };
    // The route stood still while the lane delivered: a backlog far above the cushion.
    for (int i = 0; i < 8; ++i) lanePass();
    const uint32_t backlog = s.mix.pending.frames();
    ASSERT_GT(backlog, 4000u);
    ASSERT_TRUE(s.mix.lane.busDrift.seeded);

    resyncInputsAfterSkip(records, 480, 480, 480, 1440, 960);
    ASSERT_TRUE(s.mix.catchUp.active);
    ASSERT_GT(lanePass(), 0u);
    EXPECT_FALSE(s.mix.lane.busDrift.seeded) << "seeded from the backlog before the skip";
    EXPECT_EQ(engine->handOver.streams.driftPpm[kChannel].load(), 0.0f);

    catchUpInputs(records, 480);
    ASSERT_FALSE(s.mix.catchUp.active);
    ASSERT_GT(route.readPosition, backlog / 2) << "the route jumped ahead";
    ASSERT_GT(lanePass(), 0u);
    EXPECT_TRUE(s.mix.lane.busDrift.seeded);
    EXPECT_LT(s.mix.lane.busDrift.smoothedFill, float(s.mix.pending.frames() - route.readPosition) + 1.0f);
    EXPECT_LT(s.mix.lane.busDrift.smoothedFill, float(backlog) / 2);
    mix.channelInputs[kChannel].stream = nullptr;
}

TEST_F(BusSourcePull, SteadyPassesNeitherAllocateNorFree) {
    LanePlayer player(0, SourceSpec{"sine", 440.0, 0.5, ""}, 48000, 0.0);
    StreamState& s = open(0, 48000);
    for (int i = 0; i < 20; ++i) pass(s, player);
    s.mix.lane.lanePosition = 0;  // a skip and the anchor after it are on the real-time path too
    AllocAuditTarget target;
    for (int i = 0; i < 20; ++i) {
        TestClock::advanceMs(10);
        player.pump();  // the player is another application: outside the audit
        LaneReadContext c;
        c.control = control;
        c.buffer = buffer.data();
        c.scratch = scratch.data();
        c.scratchFrames = uint32_t(scratch.size() / 2);
        c.passFrames = 480;
        c.routed = true;
        c.counters = &counters;
        c.driftPpm = &driftPpm;
        AllocAuditScope scope(&target);
        readBusSourceLane(s, c);
        s.mix.pending.consume(std::min(480u, s.mix.pending.frames()));
    }
    EXPECT_EQ(target.events.load(), 0u);
    EXPECT_EQ(counters.counts.read(kSourceReseeds), 1u);
    EXPECT_GT(counters.counts.read(kSourceBytes), 0u);
}

TEST_F(BusSourcePull, NothingIsReadWithoutTheControlDevice) {
    StreamState& s = open(0, 48000);
    LaneReadContext c;
    c.buffer = buffer.data();
    c.scratch = scratch.data();
    c.scratchFrames = 1000;
    EXPECT_EQ(readBusSourceLane(s, c), 0u);
    EXPECT_TRUE(laneReads().empty());
    EXPECT_FALSE(s.mix.lane.laneAnchored);
}

}  // namespace bus_source_pull_test
