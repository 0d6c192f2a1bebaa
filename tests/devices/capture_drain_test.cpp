#include "engine/devices/capture_drain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/devices/capture_client_open.h"
#include "engine/devices/ring_plan.h"
#include "platform/sim/machine_control.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/manual_clock.h"

namespace capture_drain_test {

namespace {

using namespace std::chrono_literals;

// Collects the ring's samples for a while, as the mix thread would.
std::vector<float> collect(CaptureDrain& drain, std::chrono::milliseconds span) {
    std::vector<float> all;
    std::vector<float> chunk(4096);
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        const uint64_t k = drain.ring.read(chunk.data(), chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<long>(k));
        std::this_thread::sleep_for(2ms);
    }
    return all;
}

// The endpoint and the drain thread run on the manual clock, so no period is
// ever late and every one must arrive.
TEST_F(CaptureOpen, DrainThreadDeliversTheToneWithoutGapsOrSteps) {
    // A 997 Hz sine at half scale moves at most 0.5 x 2 pi x 997 / 48000 per
    // sample; a lost or repeated stretch would show as a larger step.
    const double maxStep = 0.5 * 2 * M_PI * 997.0 / 48000.0 * 1.05;
    ManualClock clock;
    CaptureClientOpen open = openCaptureClient(kFastMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    const RingPlan plan = planRing(kPlanDrainedCapture, open.periodFrames, 0, open.passFrames);
    CaptureDrain drain(open.captureClient.get(), open.bufferEvent, open.channels, open.bufferFrames,
                       plan.ringFrames, open.lowLatency);
    ASSERT_EQ(drain.start(), DrainStart::started);
    ASSERT_TRUE(waitFor([] { return TestClock::timedWaits() >= 2; }));  // the endpoint and the drain wait
    // Read the ring after every 10 ms tick, as the mix thread would.
    std::vector<float> all;
    std::vector<float> chunk(4096);
    for (int tick = 0; tick < 40; ++tick) {
        TestClock::advanceMs(10);
        const uint64_t k = drain.ring.read(chunk.data(), chunk.size());
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<long>(k));
    }
    drain.stop();
    std::vector<float> left;
    for (size_t i = 0; i < all.size(); i += 2) left.push_back(all[i]);
    size_t steps = 0;
    float peak = 0.0f;
    for (size_t i = 1; i < left.size(); ++i) {
        steps += std::fabs(left[i] - left[i - 1]) > maxStep;
        peak = std::max(peak, std::fabs(left[i]));
    }
    // 400 ms of the endpoint's clock, give or take the period in flight.
    EXPECT_NEAR(double(left.size()), 48000.0 * 0.4, double(open.periodFrames));
    EXPECT_EQ(steps, 0u);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_EQ(drain.counters.droppedFrames.load(), 0u);
    EXPECT_EQ(drain.clock.published.gaps.load(), 0u);
    EXPECT_EQ(drain.mmcssStatus.load(), 1u);
    EXPECT_FALSE(drain.lost.load());
}

TEST_F(CaptureOpen, UnplugWhileDrainingSetsLostAndTheThreadKeepsRunningUntilStopped) {
    CaptureClientOpen open = openCaptureClient(kOldMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    const RingPlan plan = planRing(kPlanDrainedCapture, open.periodFrames, 0, open.passFrames);
    CaptureDrain drain(open.captureClient.get(), open.bufferEvent, open.channels, open.bufferFrames, plan.ringFrames,
                       false);
    ASSERT_EQ(drain.start(), DrainStart::started);
    collect(drain, 100ms);
    ASSERT_EQ(setEndpointState(kOldMic, DEVICE_STATE_UNPLUGGED), "");
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!drain.lost.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(drain.lost.load());
    EXPECT_TRUE(drain.running());
    drain.stop();
    EXPECT_FALSE(drain.running());
    drain.stop();  // a second stop is harmless
}

}  // namespace

}  // namespace capture_drain_test
