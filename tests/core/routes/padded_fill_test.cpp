// A route whose input was replaced fills toward its target backlog and ends
// the fill with a planned pad of silence: in a running engine, the pad is no
// zero fill, so the levels, the route line and the drop watch report no drop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_counters.h"
#include "tests/core/engine_streams_fixture.h"

namespace padded_fill_test {

namespace {

constexpr uint32_t kSpeakers = 0;
constexpr int64_t kShortPassTicks = 75 * kTicksPerMs / 10;  // 360 frames

class PaddedFill : public EngineStreams {
protected:
    // A pass shorter than the mic's period: the fill's last step falls short
    // of the target by part of a pass, which the plan pads with silence. It
    // does not wait for the timer: on the still clock a wait for a fire due
    // past the advance would never end.
    void shortPass() {
        TestClock::advance(kShortPassTicks);
        runMixPass(engine->mixRecords(), context, false);
    }
    // Another mic on the channel: the route waits for its target backlog and
    // fills up to it over short passes. Returns the silence the fill's last
    // pass padded in (0 when it ended within the target's tolerance).
    uint64_t replaceInputAndFill(const std::string& mic) {
        bindMic(0, mic);
        // Judged by the endpoint, not by the record's address: the new record
        // may be allocated where the replaced one was freed.
        const bool adopted = passUntil([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const StreamState* stream = engine->mix.channelInputs[0].stream;
            return stream && stream->device.name == mic;
        });
        const RouteState& route = engine->mix.routeState.at(0, kSpeakers);
        EXPECT_TRUE(adopted);
        // A stream whose first periods had already piled up to the target by
        // its adoption needs no fill: the next mic is tried.
        if (route.pull.mode == 0) return 0;
        uint64_t lastPad = 0;
        for (int pass = 0; pass < 20 && route.pull.mode != 0; ++pass) {
            const uint64_t before = joinSilence();
            shortPass();
            lastPad = joinSilence() - before;
        }
        EXPECT_EQ(route.pull.mode, 0) << "the fill reached its target";
        return lastPad;
    }
    uint64_t zeroFills() const { return routeCounterTotal(engine->routeCounters(), kRouteZeroFills); }
    uint64_t joinSilence() const {
        return engine->published.health.routes.at(0, kSpeakers).read(kRouteClockJoinSilenceFrames);
    }
};

TEST_F(PaddedFill, AFillThatEndsInAPlannedPadCountsNoZeroFill) {
    clock.emplace();
    startDrivenEngine();
    engine->setOutputDevice(kSpeakers, kSpeaker);
    bindMic(0, kFastMic);
    ASSERT_TRUE(adoptOnStillClock([&] { return offeredInput(0) && offeredOutput(kSpeakers); }));
    engine->setRoute(0, kSpeakers, true);
    for (int i = 0; i < 30; ++i) runPass();
    ASSERT_EQ(zeroFills(), 0u) << "the tone plays without a gap";

    // Where a fill's last step lands against the tolerance around its target
    // follows where the new stream's first periods fell: now and then it lands
    // within it and needs no pad. Mics take turns until a fill has ended in one.
    bool padded = false;
    for (int fill = 0; fill < 8 && !padded; ++fill) {
        SCOPED_TRACE(fill);
        const uint64_t pad = replaceInputAndFill(fill % 2 == 0 ? kOldMic : kFastMic);
        padded = pad > 0 && pad < 360;
        for (int i = 0; i < 10; ++i) runPass();
        EXPECT_EQ(zeroFills(), 0u) << "the plan's own silence was reported as a drop";
    }
    EXPECT_TRUE(padded) << "no fill ended in a pad";
}

}  // namespace

}  // namespace padded_fill_test
