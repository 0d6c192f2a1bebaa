// A running engine with channel 1 bound to source 0 of the simulated driver:
// the console line of the binding, the stream the device thread opens, and a
// player's tone travelling lane -> channel 1 -> bus 2, on the manual clock.
#include <gtest/gtest.h>

#include <cmath>

#include "common/bus_protocol.h"
#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"
#include "engine/server/engine_server.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/lane_player.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/output_capture.h"

namespace bus_source_input_e2e_test {

namespace {

constexpr uint32_t kBus = 2;
constexpr uint32_t kBusOutput = kBus + 6;

class BusSourceInput : public EngineSimTest {
protected:
    // The machine's watcher thread must end before the process's statics do.
    void TearDown() override {
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }
};

TEST_F(BusSourceInput, BindingPrintsTheRingRateOfTheSourceEndpoint) {
    struct Case {
        std::string deviceId;
        const char* line;
    };
    const Case cases[] = {
        {virtualDriverEndpointId(LaneKind::Source, 0),
         "[AudioEngine] vocari source ch1 ring 48000 Hz -> 48000 (drift-locked resample)\n"},
        // The default machine's headset microphone mixes at 44.1 kHz.
        {"{0.0.1.00000000}.{c41e9b07-2d8a-4f63-b5c9-6e0a1f7d2b85}",
         "[AudioEngine] vocari source ch1 ring 44100 Hz -> 48000 (drift-locked resample)\n"},
        {"", "[AudioEngine] vocari source ch1 ring 48000 Hz -> 48000 (drift-locked resample)\n"},
        {"{no-such-endpoint}", "[AudioEngine] vocari source ch1 ring 48000 Hz -> 48000 (drift-locked resample)\n"},
    };
    auto e = newEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceId);
        testing::internal::CaptureStdout();
        EXPECT_EQ(e->bindBusSource(1, c.deviceId, false, 0, 0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

// A driver source is one of the driver's render endpoints: named without its
// source id it is still that source, never a capture stream.
TEST_F(BusSourceInput, OnlyADriverSourceNamedWithoutItsIdIsBoundAsASource) {
    const std::string line = "[AudioEngine] vocari source ch1 ring 48000 Hz -> 48000 (drift-locked resample)\n";
    struct Case {
        std::string deviceId;
        bool loopback;
        int32_t side;
        int32_t result;
        std::string printed;
    };
    const Case cases[] = {
        {virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0, line},
        {virtualDriverEndpointId(LaneKind::Source, 5), false, 0, 0, line},
        // A source has no halves, whichever way it is named.
        {virtualDriverEndpointId(LaneKind::Source, 2), false, 1, 1, ""},
        // A loopback of a source's render endpoint is what was asked for.
        {virtualDriverEndpointId(LaneKind::Source, 2), true, 0, 0, ""},
        // A bus is the driver's capture endpoint, and opens as one.
        {virtualDriverEndpointId(LaneKind::Bus, 0), false, 0, 0, ""},
        // The default machine's speakers.
        {"{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}", false, 0, 0, ""},
        {"{no-such-endpoint}", false, 0, 0, ""},
    };
    auto e = newEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceId);
        testing::internal::CaptureStdout();
        EXPECT_EQ(e->bindBusSource(1, c.deviceId, c.loopback, -1, c.side), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

TEST_F(BusSourceInput, ADriverSourceNamedWithoutItsIdIsReadFromItsLaneWithoutACaptureOpen) {
    constexpr uint32_t kSource = 4;
    auto e = newEngine();
    OutputCapture output;
    e->start(true);
    e->setRoute(1, kBusOutput, true);
    ASSERT_EQ(e->bindBusSource(1, virtualDriverEndpointId(LaneKind::Source, kSource), false, -1, 0), 0);
    ASSERT_TRUE(waitFor([&] { return e->handOver.streams.inputs[1].active.load(); }));
    EXPECT_EQ(e->handOver.streams.inputKind[1].load(), kInputBusSource);
    ASSERT_TRUE(waitFor([&] {
        for (const DriverRequestRecord& r : driverRequestLog())
            if (r.code == READ_LANE && r.lane == kSource) return true;
        return false;
    }));
    EXPECT_EQ(e->deviceSide->captureStreams().attempts.load(), 1u);
    EXPECT_EQ(e->deviceSide->inputSlots().openFailedMask.load() & 2u, 0u);
    e.reset();
    EXPECT_EQ(countOf(output.out(), "[AudioEngine] vocari source ch1 ring 48000 Hz -> 48000 (drift-locked resample)\n"),
              1u);
}

TEST_F(BusSourceInput, PlayerToneReachesTheBusThroughTheChannel) {
    ManualClock clock;
    LanePlayer player(0, SourceSpec{"sine", 1000.0, 0.5, ""}, 48000, 0.0);
    auto e = newEngine();
    testing::internal::CaptureStdout();
    e->start(true);
    ASSERT_EQ(e->bindBusSource(1, virtualDriverEndpointId(LaneKind::Source, 0), false, 0, 0), 0);
    testing::internal::GetCapturedStdout();
    e->setRoute(1, kBusOutput, true);
    ASSERT_TRUE(firstPass(*e));
    player.pump();

    uint64_t position = kLaneWritePosition;
    uint32_t got = 0;
    float none[2];
    ASSERT_TRUE(readDriverLane(LaneKind::Bus, kBus, position, none, 0, got));
    std::vector<float> recorded;
    std::vector<float> block(2 * 4800);
    for (int pass = 0; pass < 150; ++pass) {
        ASSERT_TRUE(nextPass(*e)) << pass;
        player.pump();
        ASSERT_TRUE(readDriverLane(LaneKind::Bus, kBus, position, block.data(), 4800, got));
        recorded.insert(recorded.end(), block.begin(), block.begin() + 2 * got);
    }
    const BusSourceCounters& k = e->handOver.streams.busSources[1];
    EXPECT_EQ(e->handOver.streams.inputKind[1].load(), kInputBusSource);
    EXPECT_GT(k.counts.read(kSourceDataReads), 100u);
    EXPECT_EQ(k.counts.read(kSourceReadFails), 0u);
    EXPECT_EQ(k.counts.read(kSourceReseeds), 0u);
    EXPECT_EQ(e->deviceSide->inputSlots().openFailedMask.load() & 2u, 0u);
    stopOnManualClock(*e);

    // The last second the bus carried is the player's tone.
    ASSERT_GT(recorded.size() / 2, 48000u);
    const std::vector<float> last(recorded.end() - 2 * 48000, recorded.end());
    // While the servo walks the backlog to its cushion the tone may be up to
    // 3000 ppm off pitch, so it is judged by its peak and its zero crossings.
    size_t crossings = 0, silent = 0;
    float peak = 0;
    for (size_t i = 0; i < last.size(); i += 2) {
        peak = std::max(peak, std::fabs(last[i]));
        silent += last[i] == 0.0f;
        if (i >= 2 && (last[i - 2] < 0) != (last[i] < 0)) ++crossings;
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_NEAR(double(crossings), 2000.0, 8.0);
    EXPECT_EQ(silent, 0u);
}

// Without the driver a bus source still opens: its lane reads deliver
// nothing, its open record says so, and it is no failed open.
TEST_F(BusSourceInput, WithoutTheDriverTheSourceOpensSilentAndIsNoFailedOpen) {
    removeDriver();
    auto e = newEngine();
    auto server = std::make_unique<EngineServer>(9001, "", "", e.get());
    std::vector<std::string> printed;
    server->diagnosticOutput.sink = [&](bool, const std::string& line) { printed.push_back(line); };
    OutputCapture output;
    e->start(true);
    ASSERT_EQ(e->bindBusSource(3, "", false, 2, 0), 0);
    const auto reported = [&] {
        for (const std::string& line : printed)
            if (line.find("[Vocari IOCTL source 2]") != std::string::npos) return line;
        return std::string();
    };
    ASSERT_TRUE(waitFor([&] {
        server->pollStreamEvents(true);
        return !reported().empty();
    }));
    EXPECT_NE(reported().find("control handle NULL, reads silence"), std::string::npos) << reported();
    // The mix thread takes the stream over after the open has been reported.
    EXPECT_TRUE(waitFor([&] { return e->handOver.streams.inputKind[3].load() == kInputBusSource; }));
    EXPECT_EQ(e->deviceSide->inputSlots().openFailedMask.load() & (1u << 3), 0u);
    server.reset();
    e.reset();
    EXPECT_EQ(output.out().find("stays silent"), std::string::npos) << output.out();
}

TEST_F(BusSourceInput, ASourceIdBeyondTheSixIsRefusedAndNothingIsQueued) {
    auto e = newEngine();
    e->start(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(e->bindBusSource(1, "", false, 6, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[AudioEngine] REFUSING vocari source id 6 on ch1: out of range (valid 0..5). Leaving the strip unbound"
              " rather than sending the driver an id it will reject on every tick.\n");
    // The device thread takes requests in order: once a later one is open,
    // a queued refusal would have been opened before it.
    ASSERT_EQ(e->bindBusSource(2, "", false, 0, 0), 0);
    ASSERT_TRUE(waitFor([&] { return e->handOver.streams.inputKind[2].load() == kInputBusSource; }));
    EXPECT_EQ(e->handOver.streams.inputKind[1].load(), kInputNone);
}

}  // namespace

}  // namespace bus_source_input_e2e_test
