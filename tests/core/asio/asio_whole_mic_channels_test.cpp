// Three channels on the whole of the interface's mic, which the ASIO master
// serves, each on a bus of its own: every bus carries the mic (its 440 Hz
// sine at half scale, -9.0 dB) on the same frames, each through its own
// chain, and no channel's route waits for audio that never comes, with no
// pass allocating; when the first channel moves to the webcam, the others
// keep the pair's stream, without a reopen, and keep hearing it. While the
// channel that opened the pair reopens it, the others wait for it, opening
// nothing themselves, and hear it again once it streams.
#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <stdexcept>
#include <string>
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

constexpr uint32_t kFirst = 0, kSecond = 1, kThird = 2;
constexpr uint32_t kListeners = 3;
constexpr std::array<uint32_t, kListeners> kChannelsOnMic = {kFirst, kSecond, kThird};
constexpr std::array<uint32_t, kListeners> kBusOf = {0, 1, 2};  // each channel's bus
constexpr double kMicHz = 440.0;
constexpr double kMicDb = -9.03;  // a sine at half scale, RMS
constexpr uint32_t kFirstGainNode = 1;  // node ids are the engine's: one per channel
// Each channel's own chain: a gain the others do not take.
constexpr std::array<float, kListeners> kChainDb = {-6.0f, 0.0f, -3.0f};

using BusRecording = std::array<std::vector<float>, kListeners>;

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

    // The left samples of every channel's bus over `ms` of blocks, from the
    // same lane position on each; the driver reports nothing lost on the way.
    BusRecording recordBuses(int ms) {
        uint64_t start = kLaneWritePosition;
        uint32_t got = 0;
        EXPECT_TRUE(readDriverLane(LaneKind::Bus, kBusOf[0], start, nullptr, 0, got));
        const uint64_t lostBefore = lostOnBuses();
        play(ms);
        BusRecording out;
        for (uint32_t i = 0; i < kListeners; ++i) {
            uint64_t position = start;
            std::vector<float> block(2 * 4800);
            while (readDriverLane(LaneKind::Bus, kBusOf[i], position, block.data(), 4800, got) && got > 0)
                for (uint32_t k = 0; k < got; ++k) out[i].push_back(block[2 * k]);
        }
        EXPECT_EQ(lostOnBuses(), lostBefore) << "the driver reports nothing lost";
        return out;
    }
    static uint64_t lostOnBuses() {
        uint64_t bytes = 0;
        for (uint32_t bus : kBusOf) {
            LaneStatus status;
            EXPECT_TRUE(driverLaneStatus(LaneKind::Bus, bus, status));
            bytes += status.lateDropBytes + status.aheadDropBytes + status.gapBytes;
        }
        return bytes;
    }
    static void expectCarriesMic(const std::vector<float>& lane, double gainDb, const std::string& which) {
        ASSERT_GT(lane.size(), 9600u) << which;
        EXPECT_NEAR(rmsDb(lane), kMicDb + gainDb, 0.3) << which;
        EXPECT_NEAR(estimatePitchHz(lane.data() + lane.size() - 4800, 4800, 48000), kMicHz, 2.0) << which;
    }
    static std::string busName(uint32_t i) { return "channel " + std::to_string(kChannelsOnMic[i]) + "'s bus"; }
    static float chainGain(uint32_t i) { return std::pow(10.0f, kChainDb[i] / 20.0f); }
    // Every bus from `from` on plays the same frames as the first of them,
    // each through its own chain.
    static void expectSameFrames(const BusRecording& buses, uint32_t from) {
        for (uint32_t i = from + 1; i < kListeners; ++i) {
            ASSERT_EQ(buses[i].size(), buses[from].size()) << busName(i);
            float apart = 0.0f;
            for (size_t k = 0; k < buses[i].size(); ++k)
                apart = std::max(apart, std::fabs(buses[from][k] / chainGain(from) - buses[i][k] / chainGain(i)));
            EXPECT_LT(apart, 1e-5f) << busName(i) << " plays " << busName(from) << "'s frames";
        }
    }
    // Each channel's route plays before the channel joins the pair, as when
    // routes are restored at start-up: all still play the same frames.
    void bindAll() {
        startDrivenEngine(true);
        for (uint32_t i = 0; i < kListeners; ++i) {
            const uint32_t c = kChannelsOnMic[i];
            engine->addDspNode(c, GainUtilityNode::kType, kFirstGainNode + i, 0, false);
            engine->setNodeParam(c, kFirstGainNode + i, GainUtilityNode::kGain, kChainDb[i]);
            bindMic(c, kAcmeMic);
            engine->setRoute(c, kEngineFirstBusOutput + kBusOf[i], true);
        }
    }
    // Blocks of time with a pass each, whether or not the driver runs.
    void passBlocks(int count) {
        int passed = 0;
        blocksUntil([&] { return passed++ == count; });
    }
    bool allHearThePair() const {
        for (uint32_t c : kChannelsOnMic)
            if (inputKind(c) != kInputAsio) return false;
        return clockSource() == MixClockSource::asio;
    }
};

TEST_F(AsioWholeMicChannels, EveryChannelHearsTheMicAndTheOthersKeepItWhenTheFirstMoves) {
    bindAll();
    ASSERT_TRUE(blocksUntil([&] { return allHearThePair(); }));
    play(500);  // the routes fill and the bus writes settle

    std::array<uint64_t, kListeners> emptyBefore{};
    for (uint32_t i = 0; i < kListeners; ++i) emptyBefore[i] = emptyTicks(kChannelsOnMic[i]);
    AllocAuditTarget audit;
    engine->mix.passAudit = &audit;
    const BusRecording buses = recordBuses(1000);
    engine->mix.passAudit = nullptr;
    EXPECT_GT(audit.scopes.load(), 0u);
    EXPECT_EQ(audit.events.load(), 0u) << "the passes that feed every channel allocate nothing";
    for (uint32_t i = 0; i < kListeners; ++i) {
        expectCarriesMic(buses[i], kChainDb[i], busName(i));
        EXPECT_EQ(emptyTicks(kChannelsOnMic[i]), emptyBefore[i]) << busName(i) << " found audio on every tick";
    }
    expectSameFrames(buses, 0);

    // The first channel moves to the webcam: the second takes the pair's
    // stream over and the third stays on it, neither reopening anything.
    const StreamState* const pairStream = stream(kFirst);
    const StreamState* const thirdsRecord = stream(kThird);
    for (uint32_t i = 1; i < kListeners; ++i) emptyBefore[i] = emptyTicks(kChannelsOnMic[i]);
    bindMic(kFirst, kWebcamMic);
    ASSERT_TRUE(blocksUntil([&] { return inputKind(kFirst) == kInputDrainedCapture; }));
    play(300);
    EXPECT_EQ(stream(kSecond), pairStream) << "the second channel reads the pair without a reopen";
    EXPECT_EQ(stream(kThird), thirdsRecord) << "the third channel still follows the pair's stream";
    const BusRecording after = recordBuses(1000);
    for (uint32_t i = 1; i < kListeners; ++i) {
        expectCarriesMic(after[i], kChainDb[i], busName(i) + " after the move");
        EXPECT_EQ(emptyTicks(kChannelsOnMic[i]), emptyBefore[i]) << busName(i) << " found audio on every tick";
    }
    expectSameFrames(after, 1);
}

TEST_F(AsioWholeMicChannels, TheOthersWaitForTheirOwnerWhileItReopensAndHearItAgain) {
    // The first channel's reopens are refused while `gone`, as an open of a
    // mic that went away is.
    std::atomic<bool> gone{false};
    engine->deviceSide->captureStreams().beforeOpen = [&](int channel) {
        if (channel == int(kFirst) && gone.load()) throw std::runtime_error("the mic went away");
    };
    // The wait before a failed open is retried passes on the test's clock.
    engine->deviceSide->clockMs = [] { return uint64_t(TestClock::now() / kTicksPerMs); };
    bindAll();
    ASSERT_TRUE(blocksUntil([&] { return allHearThePair(); }));
    play(300);
    const StreamState* const followed[] = {stream(kSecond), stream(kThird)};
    CaptureSlotStreams& captures = engine->deviceSide->captureStreams();
    const uint64_t opens = captures.opens.load();
    const auto failed = [&](uint32_t c) { return (engine->deviceSide->inputSlots().openFailedMask.load() >> c) & 1u; };

    // The pair's stream is lost, as an inline pull finds an endpoint gone.
    gone.store(true);
    engine->mix.channelInputs[kFirst].stream->lost.store(true);
    ASSERT_TRUE(blocksUntil([&] { return failed(kFirst) && failed(kSecond) && failed(kThird); }))
        << "the others show their owner's failure while they wait";
    // Nothing holds the master while no channel hears it: it may stop until the pair reopens.
    passBlocks(40);
    EXPECT_EQ(captures.opens.load(), opens) << "no channel opened the pair a second time";
    EXPECT_EQ(stream(kSecond), followed[0]);
    EXPECT_EQ(stream(kThird), followed[1]);
    EXPECT_EQ(inputKind(kSecond), kInputNone) << "a channel that hears nothing is not reported open";

    gone.store(false);
    ASSERT_TRUE(blocksUntil([&] { return allHearThePair() && !failed(kSecond) && !failed(kThird); }));
    EXPECT_EQ(captures.opens.load(), opens + 1) << "only the first channel reopened the pair";
    EXPECT_EQ(stream(kSecond), followed[0]);
    EXPECT_EQ(stream(kThird), followed[1]);
    play(500);
    const BusRecording buses = recordBuses(1000);
    for (uint32_t i = 0; i < kListeners; ++i) expectCarriesMic(buses[i], kChainDb[i], busName(i));
    expectSameFrames(buses, 0);
}

// A channel below the one that opened the pair joins it while an output on
// the interface's speakers opens: the device thread asks its own records of
// the inputs whether one shares the speakers' device, while the mix thread
// links the newcomer to the pair. Run under ThreadSanitizer, which sees any
// record the two both touch.
TEST_F(AsioWholeMicChannels, ALowerChannelJoinsThePairWhileAnOutputOpensOnTheMaster) {
    constexpr uint32_t kOpener = 4, kJoiner = 1;
    startDrivenEngine(true);
    bindMic(kOpener, kAcmeMic);
    ASSERT_TRUE(blocksUntil([&] { return inputKind(kOpener) == kInputAsio && clockSource() == MixClockSource::asio; }));
    bindMic(kJoiner, kAcmeMic);
    engine->setOutputDevice(0, kAcmeSpeakers);
    ASSERT_TRUE(blocksUntil([&] { return inputKind(kJoiner) == kInputAsio && outputKind(0) == kOutputKindAsioPair; }));
    EXPECT_NE(stream(kJoiner), stream(kOpener));
}

}  // namespace

}  // namespace asio_whole_mic_channels_test
