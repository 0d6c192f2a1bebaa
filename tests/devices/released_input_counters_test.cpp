// What a released capture stream leaves behind: its final counts, folded
// into the channel's totals so they never go back across stream changes, and
// its close log (drain drops, then the close).
#include <gtest/gtest.h>

#include <memory>

#include "engine/devices/released_input_counters.h"
#include "engine/devices/stream_close_log.h"
#include "engine/devices/stream_state.h"

namespace released_input_counters_test {

namespace {

// A drained stream whose drain thread never ran; its counters are set by hand.
std::unique_ptr<StreamState> drainedStream(uint64_t base) {
    auto s = std::make_unique<StreamState>();
    s->device.drain = std::make_unique<CaptureDrain>(nullptr, nullptr, 2, 480, 4096, false);
    DrainCounters& d = s->device.drain->counters;
    d.droppedFrames = base + 1;
    d.discontinuities = base + 2;
    d.oversizedFrames = base + 3;
    d.appendedSamples = base + 4;
    d.clippedSamples = base + 5;
    PublishedClockStats& c = s->device.drain->clock.published;
    c.packets = base + 6;
    c.discontinuityPackets = base + 7;
    c.gaps = base + 8;
    c.overlaps = base + 9;
    c.positionAdvance = base + 10;
    c.qpcAdvance = base + 11;
    return s;
}

TEST(ReleasedInputCounters, StreamsFoldIntoTheChannelTotalsInOrderAndTheSlotIsCleared) {
    ReleasedInputCounters slot{};
    CaptureCounterTotals totals{};

    storeReleasedInputCounters(slot, *drainedStream(0));
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) EXPECT_EQ(slot[i].load(), i + 1) << i;
    foldReleasedInputCounters(slot, totals);
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) EXPECT_EQ(slot[i].load(), 0u) << i;

    storeReleasedInputCounters(slot, *drainedStream(100));
    foldReleasedInputCounters(slot, totals);
    // A fold with nothing released adds nothing.
    foldReleasedInputCounters(slot, totals);
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) EXPECT_EQ(totals[i].read(), 2 * (i + 1) + 100) << i;

    // A stream read inline counts its frames per sample; it has no drain drops or clock statistics.
    StreamState polled;
    polled.device.channels = 2;
    polled.mix.inlineCounters.appendedFrames = 480;
    polled.mix.inlineCounters.clippedSamples = 3;
    polled.mix.inlineCounters.discontinuities = 1;
    storeReleasedInputCounters(slot, polled);
    foldReleasedInputCounters(slot, totals);
    EXPECT_EQ(totals[kReleasedAppendedSamples].read(), 2u * 4 + 100 + 960);
    EXPECT_EQ(totals[kReleasedClippedSamples].read(), 2u * 5 + 100 + 3);
    EXPECT_EQ(totals[kReleasedDiscontinuities].read(), 2u * 2 + 100 + 1);
    EXPECT_EQ(totals[kReleasedPackets].read(), 2u * 6 + 100);

    // An ASIO stream leaves nothing, even with a drain record attached.
    auto asio = drainedStream(1000);
    asio->device.asio = true;
    storeReleasedInputCounters(slot, *asio);
    for (uint32_t i = 0; i < kReleasedInputCounterCount; ++i) EXPECT_EQ(slot[i].load(), 0u) << i;
}

TEST(StreamCloseLog, DrainDropsComeBeforeTheCloseAndOnlyWhenThereWereAny) {
    StreamCloseLog log{};
    auto dropping = drainedStream(4799);  // 4800 dropped frames
    recordInputDrops(log, *dropping);
    recordStreamClosed(log);
    ASSERT_EQ(log.count, 2u);
    EXPECT_EQ(log.records[0].code, kEventDrainOverruns);
    EXPECT_EQ(log.records[0].args[0], 4800u);
    EXPECT_EQ(log.records[1].code, kEventStreamClosed);

    StreamCloseLog quiet{};
    auto clean = drainedStream(0);
    clean->device.drain->counters.droppedFrames = 0;
    recordInputDrops(quiet, *clean);
    StreamState polled;  // no drain thread, nothing to report
    recordInputDrops(quiet, polled);
    recordStreamClosed(quiet);
    ASSERT_EQ(quiet.count, 1u);
    EXPECT_EQ(quiet.records[0].code, kEventStreamClosed);
}

}  // namespace

}  // namespace released_input_counters_test
