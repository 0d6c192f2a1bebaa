// A timer pass that could not mix all the time that went by resyncs the
// inputs it already had, before it takes the streams the device thread handed
// over meanwhile: a stream that joins in that pass starts fresh, without a
// catch-up that waits for audio owed by a skip it never took part in.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "engine/core/channels/catch_up_counters.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/device_hand_over.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/core/mix_passes_on_test_thread.h"

namespace skip_resync_order_test {

namespace {

constexpr uint32_t kPresent = 0, kJoining = 1;

class SkipResyncOrder : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        clock.emplace();
        e = newEngine();
        e->prepare(false);
        setUpMixThreadOnTestThread(e->mixRecords(), context);
        for (StreamState* s : {&present, &joining}) s->mix.openPending(2, 1440);
        e->mix.channelInputs[kPresent].stream = &present;
        e->mix.channelInputs[kPresent].active = true;
    }
    void TearDown() override {
        tearDownMixThread(e->mixRecords(), context);
        for (uint32_t c : {kPresent, kJoining}) e->mix.channelInputs[c] = {};
        e->handOver.streams.inputs[kJoining].offered.store(nullptr);
        e->handOver.streams.inputs[kJoining].active.store(false);
        e.reset();
        clock.reset();
        EngineSimTest::TearDown();
    }
    void passAfter(int64_t ms) {
        TestClock::advance(ms * kTicksPerMs);
        runMixPass(e->mixRecords(), context, false);
    }
    uint64_t catchUpWaits(uint32_t c) const { return e->published.health.catchUp[c].read(kCatchUpWaits); }

    std::optional<ManualClock> clock;
    SimEngine e;
    MixThreadContext context;
    StreamState present, joining;
};

TEST_F(SkipResyncOrder, AStreamAdoptedInTheSkipPassStartsWithoutACatchUp) {
    passAfter(0);
    passAfter(10);
    // The device thread hands a stream over while the mix thread is held up 80 ms.
    StreamHandOver& h = e->handOver.streams;
    h.inputs[kJoining].offered.store(&joining, std::memory_order_release);
    h.newInputs.fetch_or(slotBit(kJoining), std::memory_order_acq_rel);
    const uint64_t skips = e->published.health.clock.skips.read();
    passAfter(80);
    ASSERT_EQ(e->published.health.clock.skips.read(), skips + 1);
    ASSERT_EQ(e->mix.channelInputs[kJoining].stream, &joining);
    // Neither delivered anything: the input that was there waits for the
    // audio the skip owes it, the one that just joined owes nothing.
    EXPECT_EQ(catchUpWaits(kPresent), 1u);
    EXPECT_EQ(catchUpWaits(kJoining), 0u);
    EXPECT_FALSE(joining.mix.catchUp.active);
}

}  // namespace

}  // namespace skip_resync_order_test
