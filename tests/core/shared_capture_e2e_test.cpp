// Two channels on the two sides of one stereo microphone, running in an
// engine on the simulated machine: the microphone is opened once, each
// channel carries its own side on both of its channels, the two stay sample
// aligned, and the second channel keeps streaming when the first moves away.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bus_protocol.h"
#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"
#include "platform/sim/call_log.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "platform/sim/wav_file.h"
#include "tests/core/engine_sim_fixture.h"

namespace shared_capture_e2e_test {

namespace {

const std::string kStereoMic = "{0.0.1.00000000}.{two-voice-mic}";
const std::string kOtherMic = "{0.0.1.00000000}.{other-mic}";
constexpr uint32_t kLeftBus = 2, kRightBus = 3;

class SharedCapture : public EngineSimTest {
protected:
    // The device thread owns its slots: the test reads them through copies
    // the device thread takes at the start of each pass.
    struct SlotWatch {
        std::array<std::atomic<int32_t>, EngineDeviceSide::kChannels> borrowedFrom{};
        std::array<std::atomic<int32_t>, EngineDeviceSide::kChannels> side{};
        std::array<std::atomic<bool>, EngineDeviceSide::kChannels> appliedOpen{};
    };
    // An engine whose device thread copies its slots into `watch`; on the
    // manual counter when `manual`, so that every recording plays the same
    // periods in the same order however loaded the machine is.
    void startWatched(bool manual) {
        if (manual) clock.emplace();
        engine = newEngine();
        for (auto& b : watch.borrowedFrom) b.store(-2);
        EngineDeviceSide& side = *engine->deviceSide;
        side.duringPass = [this, &side] {
            for (uint32_t c = 0; c < EngineDeviceSide::kChannels; ++c) {
                const DeviceSlot& slot = side.inputSlots().slot(int(c));
                watch.borrowedFrom[c].store(slot.borrowedFrom);
                watch.side[c].store(int32_t(slot.applied.side));
                watch.appliedOpen[c].store(slot.appliedOpen);
            }
        };
        engine->start(true);
    }
    void SetUp() override {
        EngineSimTest::SetUp();
        // Left carries noise, right the same noise inverted at half the
        // level: which side a channel plays shows in its sign and level, and
        // a lag between the channels in their correlation.
        const std::string wav = root.path() + "/two-voices.wav";
        std::vector<float> frames(2 * 48000);
        uint64_t z = 12345;
        for (size_t i = 0; i < frames.size(); i += 2) {
            z = z * 6364136223846793005ull + 1442695040888963407ull;
            frames[i] = float(int32_t(z >> 33) % 20000) / 40000.0f;
            frames[i + 1] = -0.5f * frames[i];
        }
        double sum = 0, squares = 0;
        for (size_t i = 0; i < frames.size(); i += 2) sum += frames[i], squares += double(frames[i]) * frames[i];
        const double mean = sum / 48000;
        leftVariance = squares / 48000 - mean * mean;
        WavWriter writer;
        ASSERT_TRUE(writer.open(wav, 48000, 2));
        writer.write(frames.data(), frames.size() / 2);
        writer.close();
        ASSERT_EQ(addEndpoint(plainEndpoint(kStereoMic, eCapture, "Two Voice Mic")), "");
        ASSERT_EQ(setEndpointSource(kStereoMic, SourceSpec{"wav", 0.0, 0.0, wav}), "");
        ASSERT_EQ(addEndpoint(plainEndpoint(kOtherMic, eCapture, "Other Mic")), "");
    }
    void TearDown() override {
        engine.reset();
        SimMachine::forgetCurrent();
        clock.reset();
        EngineSimTest::TearDown();
    }

    // What two buses carry over `ticks` mix ticks, left samples only. Both
    // buses are written in every pass, so one lane position is one instant on
    // both; nothing may be lost on the way.
    static std::pair<std::vector<float>, std::vector<float>> recordBuses(uint32_t first, uint32_t second, int ticks) {
        const uint64_t lostBefore = lostOnBuses(first, second);
        uint64_t position = kLaneWritePosition;
        uint32_t got = 0;
        float none[2];
        EXPECT_TRUE(readDriverLane(LaneKind::Bus, first, position, none, 0, got));
        std::pair<std::vector<float>, std::vector<float>> out;
        std::vector<float> block(2 * 4800);
        for (int i = 0; i < ticks; ++i) {
            tick();
            for (;;) {
                uint64_t secondAt = position;
                if (!readDriverLane(LaneKind::Bus, first, position, block.data(), 4800, got) || got == 0) break;
                const uint32_t frames = got;
                appendLeft(block, frames, out.first);
                EXPECT_TRUE(readDriverLane(LaneKind::Bus, second, secondAt, block.data(), frames, got));
                EXPECT_EQ(got, frames);
                appendLeft(block, got, out.second);
            }
        }
        EXPECT_EQ(lostOnBuses(first, second), lostBefore) << "the driver reports nothing lost";
        return out;
    }
    static void appendLeft(const std::vector<float>& block, uint32_t frames, std::vector<float>& left) {
        for (uint32_t i = 0; i < frames; ++i) {
            EXPECT_EQ(block[2 * i], block[2 * i + 1]) << "both channels carry the chosen side";
            left.push_back(block[2 * i]);
        }
    }
    // Bytes the driver reports dropping as late or filling as gaps on two buses.
    static uint64_t lostOnBuses(uint32_t first, uint32_t second) {
        uint64_t bytes = 0;
        for (uint32_t bus : {first, second}) {
            LaneStatus status;
            EXPECT_TRUE(driverLaneStatus(LaneKind::Bus, bus, status));
            bytes += status.lateDropBytes + status.gapBytes;
        }
        return bytes;
    }

    static size_t opensOf(const std::string& id) {
        size_t n = 0;
        for (const std::string& line : readSimCallLog())
            if (line.find("Initialize") != std::string::npos && line.find("endpoint=" + id) != std::string::npos) ++n;
        return n;
    }

    double leftVariance = 0;  // of the microphone's left input
    SlotWatch watch;
    std::optional<ManualClock> clock;
    SimEngine engine;
};

TEST_F(SharedCapture, TwoSidesShareOneStreamAndStayAlignedThroughAMove) {
    startWatched(true);
    AudioEngine& e = *engine;
    ASSERT_EQ(e.bindBusSource(2, kStereoMic, false, -1, 1), 0);
    ASSERT_TRUE(adoptStreams(e, {2}));
    const size_t opensAlone = opensOf(kStereoMic);
    ASSERT_GT(opensAlone, 0u);

    e.setRoute(2, kLeftBus + 6, true);
    e.setRoute(5, kRightBus + 6, true);
    ASSERT_EQ(e.bindBusSource(5, kStereoMic, false, -1, 2), 0);
    ASSERT_TRUE(waitFor([&] { return watch.borrowedFrom[5].load() == 2; }));
    ASSERT_TRUE(adoptStreams(e, {2, 5}));
    EXPECT_EQ(opensOf(kStereoMic), opensAlone) << "the second side opens nothing";
    EXPECT_EQ(e.deviceSide->inputSlots().openFailedMask.load() & ((1u << 2) | (1u << 5)), 0u);
    // Switched on after the link, channel 5's route to the left bus reads the
    // frame channel 2's route there reads: the bus then carries the left side
    // plus the right (the left inverted at half the level), which is the left
    // at half its level only while the two are sample aligned. One frame of
    // lag would leave 1.25 times the left's variance instead of 0.25.
    e.setRoute(5, kLeftBus + 6, true);
    for (int i = 0; i < 10; ++i) tick();  // the route takes its first passes

    const auto [summed, rightAlone] = recordBuses(kLeftBus, kRightBus, 150);
    const size_t n = std::min(summed.size(), rightAlone.size());
    ASSERT_GT(n, 24000u);
    const auto varianceOf = [n](const std::vector<float>& v) {
        double sum = 0, squares = 0;
        for (size_t i = n - 24000; i < n; ++i) sum += v[i], squares += double(v[i]) * v[i];
        const double mean = sum / 24000;
        return squares / 24000 - mean * mean;
    };
    const double right = varianceOf(rightAlone);
    // The capture's drift resampler takes some of the noise's top octave off,
    // so the right side arrives a little below a quarter of the left's variance.
    EXPECT_GT(right / leftVariance, 0.15) << "channel 5 plays the right side";
    EXPECT_LT(right / leftVariance, 0.3) << "channel 5 plays the right side";
    // Both buses come through the same capture path: the sum matches the right
    // side alone only with channel 2 on the left, channel 5 on the right, at lag 0.
    EXPECT_NEAR(varianceOf(summed) / right, 1.0, 0.1) << "the two sides leave the left bus at lag 0";

    // Channel 2 moves away: channel 5 takes over the open stream.
    StreamState* const shared = e.deviceSide->captureStreams().stream(2);
    ASSERT_EQ(e.bindBusSource(2, kOtherMic, false, -1, 0), 0);
    // The hand-over goes through the mix thread, which lets the old owner go.
    ASSERT_TRUE(tickUntil([&] { return watch.borrowedFrom[5].load() == -1 && watch.appliedOpen[2].load(); }));
    ASSERT_TRUE(adoptStreams(e, {2, 5}));
    EXPECT_EQ(e.deviceSide->captureStreams().stream(5), shared);
    EXPECT_EQ(opensOf(kStereoMic), opensAlone) << "no reopen";
    EXPECT_GT(opensOf(kOtherMic), 0u);
    const std::vector<float> after = recordBuses(kRightBus, kLeftBus, 50).first;
    double afterEnergy = 0;
    for (float v : after) afterEnergy += double(v) * v;
    EXPECT_GT(afterEnergy, 1.0) << "channel 5 still streams";
}

TEST_F(SharedCapture, ASideChangeReachesTheOpenStreamWithoutAReopen) {
    startWatched(true);
    AudioEngine& e = *engine;
    ASSERT_EQ(e.bindBusSource(2, kStereoMic, false, -1, 1), 0);
    e.setRoute(2, kLeftBus + 6, true);
    ASSERT_TRUE(adoptStreams(e, {2}));
    const size_t opens = opensOf(kStereoMic);
    StreamState* const stream = e.deviceSide->captureStreams().stream(2);
    // Per sample, over the second half: the first passes of a recording may
    // still carry what was captured before it.
    const auto energyOf = [](const std::vector<float>& v) {
        double sum = 0;
        for (size_t i = v.size() / 2; i < v.size(); ++i) sum += double(v[i]) * v[i];
        return v.size() - v.size() / 2 > 0 ? sum / double(v.size() - v.size() / 2) : 0.0;
    };
    const double left = energyOf(recordBuses(kLeftBus, kRightBus, 50).first);

    ASSERT_EQ(e.bindBusSource(2, kStereoMic, false, -1, 2), 0);
    ASSERT_TRUE(waitFor([&] { return watch.side[2].load() == 2; }));
    const double right = energyOf(recordBuses(kLeftBus, kRightBus, 50).first);
    EXPECT_EQ(e.deviceSide->captureStreams().stream(2), stream);
    EXPECT_EQ(opensOf(kStereoMic), opens);
    EXPECT_GT(right, 1e-3);
    EXPECT_NEAR(left / right, 4.0, 0.3) << "the channel now plays the right side at its half level";
}

TEST_F(SharedCapture, AWaitingSideFailsWhileItsOwnerCannotOpen) {
    FailureSpec refuse;
    refuse.call = "IMMDevice::Activate";
    refuse.endpoint = kStereoMic;
    refuse.serial = 1;
    ASSERT_EQ(injectFailure(refuse), "");
    startWatched(false);
    AudioEngine* const e = engine.get();
    ASSERT_EQ(e->bindBusSource(2, kStereoMic, false, -1, 1), 0);
    ASSERT_EQ(e->bindBusSource(5, kStereoMic, false, -1, 2), 0);
    const auto failed = [&](uint32_t c) { return (e->deviceSide->inputSlots().openFailedMask.load() >> c) & 1u; };
    ASSERT_TRUE(waitFor([&] { return failed(2) && failed(5); }));
    EXPECT_EQ(e->deviceSide->inputSlots().openFailures[5], 0u) << "the waiting side tries nothing itself";

    ASSERT_EQ(clearFailures(), "");
    ASSERT_TRUE(waitFor([&] { return watch.borrowedFrom[5].load() == 2; }, 10.0));
    EXPECT_TRUE(waitFor([&] { return !failed(2) && !failed(5); }));
}

TEST_F(SharedCapture, ChannelsOnTheWholeDeviceEachOpenIt) {
    startWatched(false);
    AudioEngine* const e = engine.get();
    ASSERT_EQ(e->bindBusSource(2, kStereoMic, false, -1, 0), 0);
    ASSERT_EQ(e->bindBusSource(5, kStereoMic, false, -1, 0), 0);
    ASSERT_TRUE(waitFor([&] { return e->handOver.streams.inputs[2].active.load() &&
                                     e->handOver.streams.inputs[5].active.load(); }));
    watch.borrowedFrom[2].store(-2);  // a copy taken after both streams run
    ASSERT_TRUE(waitFor([&] { return watch.borrowedFrom[2].load() != -2; }));
    EXPECT_EQ(watch.borrowedFrom[2].load(), -1);
    EXPECT_EQ(watch.borrowedFrom[5].load(), -1);
    EXPECT_NE(e->deviceSide->captureStreams().stream(2), e->deviceSide->captureStreams().stream(5));
    EXPECT_FALSE(e->deviceSide->captureStreams().stream(5)->link.secondary);
}

}  // namespace

}  // namespace shared_capture_e2e_test
