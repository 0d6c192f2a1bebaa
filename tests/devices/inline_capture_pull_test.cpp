#include "engine/devices/inline_capture_pull.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/alloc_audit.h"
#include "engine/devices/capture_client_open.h"
#include "platform/sim/machine_control.h"
#include "platform/win/mmdevice.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/manual_clock.h"

namespace inline_capture_pull_test {

namespace {

// The polled microphone read every 2 ms of the manual clock: the tone lands in
// the backlog without gaps or steps, the steady state allocates nothing, and
// an unplug sets lost.
TEST_F(CaptureOpen, PolledMicIsReadInlineIntoPending) {
    const double maxStep = 0.5 * 2 * M_PI * 997.0 / 48000.0 * 1.05;
    ManualClock clock;
    CaptureClientOpen open = openCaptureClient(kNoEventMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    ASSERT_EQ(open.mode, "autoconvertpcm-polled");
    std::atomic<bool> lost{false};
    InlineCaptureCounters counters;
    InlineCapturePull pull{open.captureClient.get(), open.channels, false, &lost, &counters};
    PendingBuffer pending;
    pending.open(2, pendingCapacityFor(48000));
    AllocAuditTarget target;
    ASSERT_TRUE(waitFor([] { return TestClock::nextDue().has_value(); }));  // the endpoint plays
    for (int pass = 0; pass < 200; ++pass) {
        TestClock::advanceMs(2);  // well inside the 13 ms the endpoint buffer holds
        AllocAuditScope scope(&target);
        pull.pull(pending);
    }
    const size_t frames = pending.frames();
    const float* samples = pending.data();
    size_t steps = 0;
    for (size_t i = 1; i < frames; ++i) steps += std::fabs(samples[2 * i] - samples[2 * i - 2]) > maxStep;
    EXPECT_EQ(target.events.load(), 0u);
    EXPECT_GT(frames, 48000u * 3 / 10);
    EXPECT_EQ(counters.appendedFrames.load(), frames);
    EXPECT_EQ(steps, 0u);
    ASSERT_EQ(setEndpointState(kNoEventMic, DEVICE_STATE_UNPLUGGED), "");
    pull.pull(pending);
    EXPECT_TRUE(lost.load());
}

// Staging for the drift resampler takes whole packets while they fit: a
// packet larger than the room left stays with the client for the next pass,
// so nothing is lost or split, and the staged audio runs on without a step.
TEST_F(CaptureOpen, StagingTakesWholePacketsWhileTheyFit) {
    const double maxStep = 0.5 * 2 * M_PI * 997.0 / 48000.0 * 1.05;
    ManualClock clock;
    CaptureClientOpen open = openCaptureClient(kNoEventMic, 480, true);
    ASSERT_TRUE(open.ok) << open.failedStep;
    std::atomic<bool> lost{false};
    InlineCaptureCounters counters;
    InlineCapturePull pull{open.captureClient.get(), open.channels, false, &lost, &counters};
    ASSERT_TRUE(waitFor([] { return TestClock::nextDue().has_value(); }));
    std::vector<float> staging(2 * 4800);
    std::vector<float> heard;
    AllocAuditTarget target;
    for (int pass = 0; pass < 100; ++pass) {
        TestClock::advanceMs(2);
        uint32_t staged = 0;
        {
            AllocAuditScope scope(&target);
            EXPECT_EQ(pull.stage(staging.data(), 1), 0u) << "no packet is one frame long";
            staged = pull.stage(staging.data(), 4800);
        }
        for (uint32_t i = 0; i < staged; ++i) {
            ASSERT_EQ(staging[2 * i], staging[2 * i + 1]) << "a mono packet lands on both sides";
            heard.push_back(staging[2 * i]);
        }
    }
    EXPECT_EQ(target.events.load(), 0u);
    EXPECT_EQ(counters.appendedFrames.load(), heard.size());
    EXPECT_GT(heard.size(), 48000u * 15 / 100);
    size_t steps = 0;
    for (size_t i = 1; i < heard.size(); ++i) steps += std::fabs(heard[i] - heard[i - 1]) > maxStep;
    EXPECT_EQ(steps, 0u);
}

}  // namespace

}  // namespace inline_capture_pull_test
