// Two channels on the whole of the interface's mic, which the ASIO master
// serves, each on a bus of its own: both buses carry the mic (its 440 Hz sine
// at half scale, -9.0 dB) on the same frames, each through its own chain, and
// neither channel's route waits for audio that never comes, with no pass
// allocating; when the first channel moves to the webcam, the second keeps
// the pair's stream and keeps hearing it.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/bus_protocol.h"
#include "engine/base/alloc_audit.h"
#include "engine/base/engine_shape.h"
#include "engine/core/routes/route_counters.h"
#include "engine/dsp/dynamics/gain_utility_node.h"
#include "platform/sim/driver_shared_memory.h"
#include "tests/core/asio/asio_timed_engine_fixture.h"
#include "tests/support/pitch_estimate.h"

namespace asio_whole_mic_channels_test {

namespace {

constexpr uint32_t kFirst = 0, kSecond = 1;
constexpr uint32_t kFirstBus = 0, kSecondBus = 1;
constexpr double kMicHz = 440.0;
constexpr double kMicDb = -9.03;  // a sine at half scale, RMS
constexpr uint32_t kGainNode = 1;
constexpr float kFirstChainDb = -6.0f;  // the first channel's chain only

double rmsDb(const std::vector<float>& v) {
    double squares = 0;
    for (float x : v) squares += double(x) * x;
    return v.empty() ? -200.0 : 10.0 * std::log10(std::max(squares / double(v.size()), 1e-20));
}

class AsioWholeMicChannels : public AsioTimedEngineTest {
protected:
    void SetUp() override {
        AsioTimedEngineTest::SetUp();
        installDriver();
    }

    // Ticks a route of the channel withheld because it had nothing to read.
    uint64_t emptyTicks(uint32_t channel) const {
        return engine->published.channelWithheldTicks[channel][kWithheldEmpty].load();
    }
    const StreamState* stream(uint32_t channel) const { return engine->mix.channelInputs[channel].stream; }

    // The left samples of both buses over `ms` of blocks, from the same lane
    // position on each; the driver reports nothing lost on the way.
    std::pair<std::vector<float>, std::vector<float>> recordBuses(int ms) {
        uint64_t start = kLaneWritePosition;
        uint32_t got = 0;
        EXPECT_TRUE(readDriverLane(LaneKind::Bus, kFirstBus, start, nullptr, 0, got));
        const uint64_t lostBefore = lostOnBuses();
        play(ms);
        std::pair<std::vector<float>, std::vector<float>> out;
        for (auto [bus, samples] : {std::pair{kFirstBus, &out.first}, std::pair{kSecondBus, &out.second}}) {
            uint64_t position = start;
            std::vector<float> block(2 * 4800);
            while (readDriverLane(LaneKind::Bus, bus, position, block.data(), 4800, got) && got > 0)
                for (uint32_t i = 0; i < got; ++i) samples->push_back(block[2 * i]);
        }
        EXPECT_EQ(lostOnBuses(), lostBefore) << "the driver reports nothing lost";
        return out;
    }
    static uint64_t lostOnBuses() {
        uint64_t bytes = 0;
        for (uint32_t bus : {kFirstBus, kSecondBus}) {
            LaneStatus status;
            EXPECT_TRUE(driverLaneStatus(LaneKind::Bus, bus, status));
            bytes += status.lateDropBytes + status.aheadDropBytes + status.gapBytes;
        }
        return bytes;
    }
    static void expectCarriesMic(const std::vector<float>& lane, double gainDb, const char* which) {
        ASSERT_GT(lane.size(), 9600u) << which;
        EXPECT_NEAR(rmsDb(lane), kMicDb + gainDb, 0.3) << which;
        EXPECT_NEAR(estimatePitchHz(lane.data() + lane.size() - 4800, 4800, 48000), kMicHz, 2.0) << which;
    }
};

TEST_F(AsioWholeMicChannels, BothChannelsHearTheMicAndTheSecondKeepsItWhenTheFirstMoves) {
    startDrivenEngine(true);
    engine->addDspNode(kFirst, GainUtilityNode::kType, kGainNode, 0, false);
    engine->setNodeParam(kFirst, kGainNode, GainUtilityNode::kGain, kFirstChainDb);
    bindMic(kFirst, kAcmeMic);
    bindMic(kSecond, kAcmeMic);
    engine->setRoute(kFirst, kEngineFirstBusOutput + kFirstBus, true);
    engine->setRoute(kSecond, kEngineFirstBusOutput + kSecondBus, true);
    ASSERT_TRUE(blocksUntil([&] {
        return inputKind(kFirst) == kInputAsio && inputKind(kSecond) == kInputAsio &&
               clockSource() == MixClockSource::asio;
    }));
    play(500);  // the routes fill and the bus writes settle

    const uint64_t emptyBefore = emptyTicks(kSecond);
    AllocAuditTarget audit;
    engine->mix.passAudit = &audit;
    const auto [first, second] = recordBuses(1000);
    engine->mix.passAudit = nullptr;
    EXPECT_GT(audit.scopes.load(), 0u);
    EXPECT_EQ(audit.events.load(), 0u) << "the passes that feed both channels allocate nothing";
    expectCarriesMic(first, kFirstChainDb, "the first channel's bus");
    expectCarriesMic(second, 0.0, "the second channel's bus");
    EXPECT_EQ(emptyTicks(kSecond), emptyBefore) << "the second channel's route found audio on every tick";
    ASSERT_EQ(first.size(), second.size());
    const float chainGain = std::pow(10.0f, kFirstChainDb / 20.0f);
    float apart = 0.0f;
    for (size_t i = 0; i < first.size(); ++i) apart = std::max(apart, std::fabs(first[i] - chainGain * second[i]));
    EXPECT_LT(apart, 1e-5f) << "both channels play the same frames, the second without the first's chain";

    // The first channel moves to the webcam: the second takes the pair's stream over.
    const StreamState* const pairStream = stream(kFirst);
    const uint64_t emptyAtMove = emptyTicks(kSecond);
    bindMic(kFirst, kWebcamMic);
    ASSERT_TRUE(blocksUntil([&] { return inputKind(kFirst) == kInputDrainedCapture; }));
    play(300);
    EXPECT_EQ(stream(kSecond), pairStream) << "the second channel reads the pair without a reopen";
    const auto after = recordBuses(1000).second;
    expectCarriesMic(after, 0.0, "the second channel's bus after the move");
    EXPECT_EQ(emptyTicks(kSecond), emptyAtMove) << "the second channel's route found audio on every tick";
}

}  // namespace

}  // namespace asio_whole_mic_channels_test
