// A running engine on an ASIO master at 64 to 2048 frames a block: the
// interface's mic (its ASIO pair) and a webcam mic (WASAPI) play to plain
// speakers (WASAPI) and to two buses, and neither the virtual driver, the
// render stream nor the interface's rings report a frame lost;
// the streams opened for the run are planned for its block, and moving the
// block on the driver's panel re-plans each WASAPI stream once.
#include <cmath>

#include "common/bus_protocol.h"
#include "engine/core/outputs/output_counters.h"
#include "engine/devices/ring_plan.h"
#include "platform/sim/driver_shared_memory.h"
#include "tests/core/asio/asio_timed_engine_fixture.h"

namespace asio_block_run_test {

namespace {

constexpr uint32_t kAsioChannel = 0;
constexpr uint32_t kWebcamChannel = 1;
constexpr uint32_t kSpeakers = 1;
constexpr uint32_t kBus0 = 6;
constexpr uint32_t kBus1 = 7;
constexpr uint16_t kEventDrainStarted = 25;
constexpr uint16_t kEventRenderOpened = 32;

// Everything the path can report as lost, added up where one number will do.
struct Losses {
    uint64_t busLate = 0, busAhead = 0, busGaps = 0;
    uint64_t renderDropped = 0;
    uint64_t asioOverflow = 0;

    bool operator==(const Losses&) const = default;
};

void PrintTo(const Losses& l, std::ostream* os) {
    *os << "{bus late " << l.busLate << ", ahead " << l.busAhead << ", gaps " << l.busGaps << "; render dropped "
        << l.renderDropped << "; asio overflow " << l.asioOverflow << "}";
}

class AsioBlockRun : public AsioTimedEngineTest, public ::testing::WithParamInterface<long> {
protected:
    void SetUp() override {
        AsioTimedEngineTest::SetUp();
        installDriver();
        useBlock(GetParam());
    }

    // The two mics on their speakers and buses, the interface clocking the mix.
    void startPlaying() {
        startDrivenEngine(true);
        ASSERT_NE(engine->mix.controlHandle, nullptr);
        bindMic(kAsioChannel, kAcmeMic);
        bindMic(kWebcamChannel, kWebcamMic);
        engine->setOutputDevice(kSpeakers, kPlainSpeakers);
        for (uint32_t c : {kAsioChannel, kWebcamChannel}) engine->setRoute(c, kSpeakers, true);
        engine->setRoute(kAsioChannel, kBus0, true);
        engine->setRoute(kWebcamChannel, kBus1, true);
        ASSERT_TRUE(blocksUntil([&] {
            return inputKind(kAsioChannel) == kInputAsio && inputKind(kWebcamChannel) == kInputDrainedCapture &&
                   outputKind(kSpeakers) == 1 && clockSource() == MixClockSource::asio;
        }));
    }

    Losses losses() const {
        Losses l;
        for (uint32_t bus : {0u, 1u}) {
            LaneStatus lane;
            if (!driverLaneStatus(LaneKind::Bus, bus, lane)) continue;
            l.busLate += lane.lateDropBytes;
            l.busAhead += lane.aheadDropBytes;
            l.busGaps += lane.gapBytes;
        }
        const OutputCounterBlock& out = engine->published.health.outputs[kSpeakers];
        l.renderDropped = out.read(kOutClampDrops) + out.read(kOutPassthroughDropFrames) + out.read(kOutGetBufferDrops);
        l.asioOverflow = engine->published.health.capture[kAsioChannel].asioRingDropFrames.read();
        return l;
    }

    // An argument of the event in the last open's log, or -1 without that event.
    static int64_t openEventArg(const EventSnapshot<24>& snapshot, uint16_t code, uint32_t arg) {
        EngineEventLog<24> log{};
        uint64_t seen = ~0ull;
        while (!readSnapshot(snapshot, log, seen)) {
        }
        for (uint32_t i = 0; i < log.count && i < 24; ++i)
            if (log.records[i].code == code) return int64_t(log.records[i].args[arg]);
        return -1;
    }
    // The webcam's ring frames and the speakers' buffer frames as their last opens made them.
    int64_t webcamRingFrames() const {
        return openEventArg(engine->published.health.events->captureOpen[kWebcamChannel], kEventDrainStarted, 0);
    }
    int64_t speakersBufferFrames() const {
        return openEventArg(engine->published.health.events->renderOpen[kSpeakers], kEventRenderOpened, 2);
    }
    // A shared render buffer holds a pass with the device's share of it: the pass over 0.55.
    static int64_t renderBufferFor(uint32_t pass) { return int64_t(planRing(kPlanSharedRender, 480, 0, pass).minBufferFrames); }
};

TEST_P(AsioBlockRun, BothMicsPlayOnSpeakersAndBusesWithNothingLost) {
    startPlaying();
    // The first passes fill the cushions and join the clocks.
    play(600);
    const Losses before = losses();
    const uint64_t busFrames = engine->published.health.bus[0].framesWritten.read();
    play(1500);
    EXPECT_EQ(losses(), before);
    EXPECT_GT(engine->published.health.bus[0].framesWritten.read(), busFrames) << "the tone went on to the bus";
    EXPECT_EQ(engine->mix.mixClock.lastPassFrames.load() % uint32_t(block), 0u) << "passes follow the block";

    // The webcam's drained ring and the speakers' buffer were planned for the block.
    const uint32_t pass = uint32_t(std::max<long>(block, 480));
    EXPECT_EQ(webcamRingFrames(), int64_t(planRing(kPlanDrainedCapture, 480, 0, pass).ringFrames));
    EXPECT_GE(speakersBufferFrames(), renderBufferFor(pass));
}

INSTANTIATE_TEST_SUITE_P(Blocks, AsioBlockRun, ::testing::Values(64L, 256L, 1024L, 2048L));

// The block moved on the driver's panel mid-run: the master restarts at the
// new size, the webcam's capture and the speakers' stream are each reopened
// once for it (the capture's open log shows its new ring), and the run goes
// on without a loss.
class AsioBlockChange : public AsioBlockRun {};

TEST_P(AsioBlockChange, MovingTheBlockReplansEachWasapiStreamOnce) {
    startPlaying();
    play(300);
    const uint64_t captureOpens = engine->deviceSide->captureStreams().opens.load();
    const uint64_t renderOpens = engine->deviceSide->renderStreams().opens.load();
    const long moved = block == 256 ? 2048 : 256;
    ASSERT_EQ(changeSimAsioBlock(kAcmeDriver, moved), "");
    block = moved;
    const uint32_t pass = uint32_t(std::max<long>(moved, 480));
    const int64_t ring = int64_t(planRing(kPlanDrainedCapture, 480, 0, pass).ringFrames);
    ASSERT_TRUE(blocksUntil([&] {
        return webcamRingFrames() == ring && engine->deviceSide->renderStreams().opens.load() > renderOpens &&
               clockSource() == MixClockSource::asio && engine->mix.mixClock.lastPassFrames.load() == uint32_t(moved);
    })) << "ring " << webcamRingFrames();
    EXPECT_GE(speakersBufferFrames(), renderBufferFor(pass));

    // The restarted master joins, the reopened streams fill and their servos settle.
    play(1000);
    const Losses settled = losses();
    play(1000);
    EXPECT_EQ(losses(), settled);
    // One re-plan each: the ASIO pair needs none, and nothing is reopened again.
    EXPECT_EQ(engine->deviceSide->captureStreams().opens.load(), captureOpens + 1);
    EXPECT_EQ(engine->deviceSide->renderStreams().opens.load(), renderOpens + 1);
    EXPECT_EQ(engine->asio.asioRestarts.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, AsioBlockChange, ::testing::Values(256L, 2048L));

}  // namespace

}  // namespace asio_block_run_test
