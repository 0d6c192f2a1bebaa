// Input slots reconciled against real simulated microphones: an unplugged
// stream heals in the first pass after its endpoint is back, and every
// stream opened is released exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/devices/capture_slot_streams.h"
#include "engine/devices/slot_reconciler.h"
#include "platform/sim/exclusive_hold.h"
#include "platform/sim/machine_control.h"
#include "platform/win/mmdevice.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/wait_for.h"

namespace capture_heal_test {

namespace {

using namespace std::chrono_literals;

// The rate is 48000 for either microphone, although kOldMic's simulated format is 44.1 kHz, so a
// request does not follow the endpoint's native rate.
DeviceRequest endpoint(const std::string& id) {
    DeviceRequest r;
    r.kind = kRequestEndpoint;
    r.endpointId = id;
    r.rate = 48000.0;
    return r;
}

TEST_F(CaptureOpen, UnpluggedStreamHealsInThePassAfterReplugAndEveryStreamIsReleasedOnce) {
    uint64_t now = 0;
    // The stream callback needs the reconciler and the reconciler needs the streams, so the lambda
    // captures this pointer by reference and reads it only when called. It must be set before the
    // first reconcile, or a device-in-use report would go through null.
    SlotReconciler* rec = nullptr;
    CaptureSlotStreams streams(7, 480, [&](HRESULT hr, const std::string& id) { rec->noteDeviceInUse(hr, id); });
    SlotReconciler reconciler(streams, 7, true, [&] { return now; });
    rec = &reconciler;

    reconciler.applyRequest(0, endpoint(kFastMic));
    reconciler.applyRequest(1, endpoint(kOldMic));
    reconciler.reconcile(0);
    reconciler.reconcile(1);
    ASSERT_TRUE(streams.active(0));
    ASSERT_TRUE(streams.active(1));
    EXPECT_EQ(reconciler.slot(0).plan.mode, kPlanDrainedCapture);
    EXPECT_TRUE(waitFor([&] { return streams.stream(0)->device.drain->counters.appendedSamples.load() > 0; }));

    ASSERT_EQ(setEndpointState(kFastMic, DEVICE_STATE_UNPLUGGED), "");
    EXPECT_TRUE(waitFor([&] { return streams.lost(0); }));
    ASSERT_EQ(setEndpointState(kFastMic, DEVICE_STATE_ACTIVE), "");
    now += 20;  // the next device pass
    reconciler.reconcile(0);
    reconciler.reconcile(1);
    ASSERT_TRUE(streams.active(0));
    EXPECT_FALSE(streams.lost(0));
    // One event means the first reopen succeeded. A failed one adds a second entry, as the next
    // test shows.
    EXPECT_EQ(reconciler.healSnapshot(0).count, 1u);
    EXPECT_EQ(reconciler.healSnapshot(0).codes[0], kEventHealStarted);
    EXPECT_EQ(reconciler.heals.load(), 1u);
    EXPECT_EQ(reconciler.openFailedMask.load(), 0u);
    // Growth from a value read after the heal shows that the new stream is delivering now; a count
    // above zero alone would not.
    const uint64_t before = streams.stream(0)->device.drain->counters.appendedSamples.load();
    EXPECT_TRUE(waitFor([&] { return streams.stream(0)->device.drain->counters.appendedSamples.load() > before; }));

    streams.releaseAll();
    // Two first opens plus the reopen of slot 0 make three. One release belongs to the lost stream
    // and two to releaseAll().
    EXPECT_EQ(streams.opens.load(), 3u);
    EXPECT_EQ(streams.releases.load(), 3u);
    streams.releaseAll();  // nothing left to release twice
    EXPECT_EQ(streams.releases.load(), 3u);
}

TEST_F(CaptureOpen, UnplugWithoutReturnKeepsRetryingWithTheFailedBit) {
    uint64_t now = 0;
    CaptureSlotStreams streams(7, 480, nullptr);
    SlotReconciler reconciler(streams, 7, true, [&] { return now; });
    reconciler.applyRequest(2, endpoint(kOldMic));
    reconciler.reconcile(2);
    ASSERT_TRUE(streams.active(2));
    ASSERT_EQ(setEndpointState(kOldMic, DEVICE_STATE_UNPLUGGED), "");
    EXPECT_TRUE(waitFor([&] { return streams.lost(2); }));
    reconciler.reconcile(2);
    EXPECT_FALSE(streams.active(2));
    // The endpoint is still unplugged when the reopen is tried, so a failure follows the first
    // event.
    EXPECT_EQ(reconciler.healSnapshot(2).count, 2u);
    EXPECT_EQ(reconciler.healSnapshot(2).codes[1], kEventHealFailed);
    // The mask holds one bit per slot, so slot 2 reads as 4.
    EXPECT_EQ(reconciler.openFailedMask.load(), 1u << 2);
    // A failed open is followed by a back-off, whose first wait is 1000 in the next test, so the
    // clock must move before another try can be expected.
    now += 1000;
    ASSERT_EQ(setEndpointState(kOldMic, DEVICE_STATE_ACTIVE), "");
    reconciler.reconcile(2);
    EXPECT_TRUE(streams.active(2));
    EXPECT_EQ(reconciler.openFailedMask.load(), 0u);
    // One stream is live here, so opens lead releases by exactly one.
    EXPECT_EQ(streams.opens.load(), streams.releases.load() + 1);
}

TEST_F(CaptureOpen, AnExternalExclusiveHolderIsRetriedWithTheBackOffAndAHotPlugRetriesAtOnce) {
    ExclusiveHold holder;
    ASSERT_TRUE(holder.acquire(kOldMic));
    uint64_t now = 0;
    SlotReconciler* rec = nullptr;
    CaptureSlotStreams streams(7, 480, [&](HRESULT hr, const std::string& id) { rec->noteDeviceInUse(hr, id); });
    SlotReconciler reconciler(streams, 7, true, [&] { return now; });
    rec = &reconciler;
    reconciler.applyRequest(0, endpoint(kOldMic));
    std::vector<uint64_t> attempts;
    uint32_t failures = 0;
    for (; now <= 47000; now += 100) {
        reconciler.reconcile(0);
        // Most passes fall inside the back-off and try nothing. A changed failure count marks a
        // pass that did try, so its time is recorded.
        if (reconciler.slot(0).failureCount != failures) {
            failures = reconciler.slot(0).failureCount;
            attempts.push_back(now);
            EXPECT_EQ(reconciler.openExclusiveMask.load(), 1u);
        }
    }
    // The waits between attempts are 1000, 5000, 10000 and 30000, so the loop has to run past
    // 46000 to see the last one.
    EXPECT_EQ(attempts, (std::vector<uint64_t>{0, 1000, 6000, 16000, 46000}));
    EXPECT_FALSE(streams.active(0));
    holder.release();
    // The clock stands at 47100, only 1100 after the last attempt, so it is this note and not
    // elapsed time that lets the next pass open the stream.
    reconciler.noteHotplugRetries(1);
    reconciler.reconcile(0);
    EXPECT_TRUE(streams.active(0));
    EXPECT_EQ(reconciler.openExclusiveMask.load(), 0u);
    EXPECT_EQ(reconciler.openFailedMask.load(), 0u);
}

}  // namespace

}  // namespace capture_heal_test
