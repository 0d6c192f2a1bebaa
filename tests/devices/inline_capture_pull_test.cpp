#include "engine/devices/inline_capture_pull.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/alloc_audit.h"
#include "engine/devices/capture_client_open.h"
#include "platform/sim/machine_control.h"
#include "platform/win/mmdevice.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/manual_clock.h"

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

}  // namespace
