// Channel audio through the real mix pass: a hand-installed input stream is
// fed before every pass, routed to a bus of the simulated driver and to the
// simulated speakers, and what leaves the engine is checked sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "engine/base/alloc_audit.h"
#include "engine/core/outputs/hardware_outputs.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/routes/route_pull_step.h"
#include "engine/devices/render_slot_streams.h"
#include "engine/core/mix/mix_thread.h"
#include "tests/core/mix_passes_on_test_thread.h"
#include "engine/devices/stream_state.h"
#include "engine/devices/wasapi_render.h"
#include "engine/dsp/dsp_node.h"
#include "platform/sim/lane.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "platform/sim/wav_file.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/core/persona/persona_stage_double.h"

namespace route_pass_test {

namespace {

const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr uint32_t kBus0 = 6;
constexpr double kPi = 3.14159265358979323846;

std::function<float(uint64_t)> tone(double hz, float level) {
    return [=](uint64_t n) { return float(level * std::sin(2.0 * kPi * hz * double(n) / 48000.0)); };
}
std::function<float(uint64_t)> constant(float level) {
    return [=](uint64_t) { return level; };
}

// An engine prepared with the driver open and its mix thread set up, whose
// channel 0 is a stereo stream that the test fills before each pass with as
// many frames as the previous pass took (plus a cushion at the start).
class RoutePassTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Every pass exactly 480 frames: on the real clock a test thread held
        // up before a pass makes it longer, and what a test judges moves.
        clock.emplace();
        e = newEngine();
        e->prepare(true);
        ASSERT_NE(e->mix.controlHandle, nullptr);
        setUpMixThreadOnTestThread(e->mixRecords(), context);
        stream.mix.openPending(2, kLargestFeedFrames);
        fed = 0;
        passes = 0;
        lastFrames = 480;
        e->mix.channelInputs[0].stream = &stream;
        e->mix.channelInputs[0].active = true;
    }
    void TearDown() override {
        tearDownMixThread(e->mixRecords(), context);
        for (uint32_t o = 0; o < AudioEngine::kOutputs; ++o) e->mix.outputStreams[o] = nullptr;
        e.reset();
        render.reset();
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }

    void feed(uint32_t frames) {
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = signal(fed);
            const float frame[2] = {v, right ? right(fed) : v};
            stream.mix.pending.append(frame, 1);
            // The pull keeps the copy as long as the backlog.
            if (stream.mix.pendingAuxActive) stream.mix.pendingAux.append(frame, 1);
            ++fed;
        }
        e->mix.channelInputs[0].appendedFrames = frames;
    }

    // One pass at the timer's pace; returns bus 0's block after its output
    // stage (empty when the bus had no live route).
    std::vector<float> pass(bool fill = true) {
        if (fill)
            feed(passes == 0 ? 1440 : lastFrames + (passes == 1 ? 480 : 0));
        else
            e->mix.channelInputs[0].appendedFrames = 0;
        // The mix thread's 10 ms tick: the devices play their periods first.
        if (passes > 0) TestClock::advance(kPassTicks);
        runMixPass(e->mixRecords(), context, false);
        ++passes;
        lastFrames = e->mix.mixClock.lastPassFrames.load();
        if (!e->mix.outputStage[kBus0].writtenThisPass) return {};
        return std::vector<float>(context.outputBlock.begin(), context.outputBlock.begin() + 2 * lastFrames);
    }
    // Left samples of bus 0 over `count` passes, in order.
    std::vector<float> run(int count) {
        std::vector<float> left;
        for (int i = 0; i < count; ++i) {
            const std::vector<float> block = pass();
            for (size_t k = 0; k < block.size(); k += 2) left.push_back(block[k]);
        }
        return left;
    }

    // Run `run` of a test repeated on the manual clock, each on a fresh
    // engine; even runs resample their input's drift.
    void beginRun(int run) {
        if (run > 0) {
            clock.reset();
            TearDown();
            SetUp();
        }
        stream.mix.pacing.driftActive = run % 2 == 0;
    }
    // Left samples of bus 0 as the driver's lane holds them, over `count` passes from now.
    std::vector<float> recordBusLane(int count) {
        uint64_t position = kLaneWritePosition;
        uint32_t got = 0;
        float none[2];
        std::vector<float> left, lane(2 * 4800);
        EXPECT_TRUE(readDriverLane(LaneKind::Bus, 0, position, none, 0, got));
        for (int i = 0; i < count; ++i) {
            pass();
            EXPECT_TRUE(readDriverLane(LaneKind::Bus, 0, position, lane.data(), 4800, got));
            for (uint32_t k = 0; k < got; ++k) left.push_back(lane[2 * k]);
        }
        return left;
    }

    void bindSpeakers() {
        RenderClientOpen open = openRenderClient(kSpeakers, false);
        ASSERT_TRUE(open.ok) << open.failedStep;
        render = makeRenderStream(kSpeakers, std::move(open), 1440);
        bindOutputStream(e->mix, 0, render.get());
    }

    SimEngine e;
    MixThreadContext context;
    StreamState stream;
    std::unique_ptr<RenderStreamState> render;
    std::function<float(uint64_t)> signal = constant(0.5f);
    std::function<float(uint64_t)> right;  // the right input, when it differs from the left
    uint64_t fed = 0;
    int passes = 0;
    uint32_t lastFrames = 480;
    // Installed by tests of what devices play: each pass then follows a tick of it.
    std::optional<ManualClock> clock;
    // A feed is at most a pass and a cushion; a second leaves ample room.
    static constexpr uint32_t kLargestFeedFrames = 48000;
};

// A recording that carries the tone without a gap or a click: every 10 ms
// block peaks at the tone's level and no step between samples is larger than
// the sine itself can make.
void expectContinuousTone(const std::vector<float>& left, const char* what) {
    size_t onset = 0;
    while (onset < left.size() && std::fabs(left[onset]) < 0.01f) ++onset;
    ASSERT_LT(onset + 4800 + 24000, left.size()) << what << ": half a second of tone after its onset";
    const size_t begin = onset + 2400, end = left.size() - 480;
    const float maxStep = float(0.5 * 2.0 * kPi * 997.0 / 48000.0) + 0.002f;
    size_t steps = 0, quietBlocks = 0, loud = 0;
    for (size_t i = begin + 1; i < end; ++i) {
        if (std::fabs(left[i] - left[i - 1]) > maxStep) ++steps;
        if (std::fabs(left[i]) > 0.5f + 1e-4f) ++loud;
    }
    for (size_t b = begin; b + 480 <= end; b += 480) {
        float peak = 0.0f;
        for (size_t i = b; i < b + 480; ++i) peak = std::max(peak, std::fabs(left[i]));
        if (peak < 0.49f) ++quietBlocks;
    }
    EXPECT_EQ(steps, 0u) << what << ": clicks in " << (end - begin) << " samples";
    EXPECT_EQ(quietBlocks, 0u) << what << ": blocks without the tone";
    EXPECT_EQ(loud, 0u) << what << ": samples above the tone's level";
}

// The speakers and the driver play on the manual clock, a device period per
// pass, so nothing is late and the whole recording is judged.
TEST_F(RoutePassTest, ToneReachesTheBusRecordingAndTheSpeakersContinuouslyAtItsLevel) {
    const std::string tapPath = root.path() + "/speakers.wav";
    ASSERT_EQ(setEndpointTap(kSpeakers, tapPath), "");
    bindSpeakers();
    signal = tone(997.0, 0.5f);
    e->setRoute(0, kBus0, true);
    e->setRoute(0, 0, true);

    uint64_t position = kLaneWritePosition;
    uint32_t got = 0;
    float none[2];
    ASSERT_TRUE(readDriverLane(LaneKind::Bus, 0, position, none, 0, got));
    std::vector<float> busLeft;
    std::vector<float> lane(2 * 4800);
    pass();  // the first write starts the bus's queue in the driver
    LaneStatus before;
    ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 0, before));
    for (int i = 0; i < 150; ++i) {
        pass();
        ASSERT_TRUE(readDriverLane(LaneKind::Bus, 0, position, lane.data(), 4800, got));
        for (uint32_t k = 0; k < got; ++k) busLeft.push_back(lane[2 * k]);
    }
    LaneStatus after;
    ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 0, after));
    EXPECT_EQ(after.lateDropBytes, before.lateDropBytes) << "no write came late";
    EXPECT_EQ(after.gapBytes, before.gapBytes) << "the driver never ran dry";
    expectContinuousTone(busLeft, "bus 0 recording");

    const OutputCounterBlock& counters = e->published.health.outputs[0];
    EXPECT_EQ(counters.read(kOutPaddingFailSkips), 0u);
    EXPECT_EQ(counters.read(kOutGetBufferDrops), 0u);
    EXPECT_EQ(counters.read(kOutStripWrites), uint64_t(passes));
    EXPECT_EQ(counters.read(kOutClampDrops) + counters.read(kOutPassthroughDropFrames), 0u);
    render->device.audioClient->Stop();
    WavData tap;
    std::string error;
    ASSERT_TRUE(readWav(tapPath, tap, error)) << error;
    ASSERT_EQ(tap.channels, 2);
    std::vector<float> speakerLeft;
    for (size_t k = 0; k < tap.frames(); ++k) speakerLeft.push_back(tap.samples[2 * k]);
    expectContinuousTone(speakerLeft, "speaker tap");

    // Both paths report a latency: the queue ahead of the device or driver
    // plus the backlog the routes have not read yet, well under 100 ms.
    for (uint32_t o : {0u, kBus0}) {
        EXPECT_GT(e->mix.mixSide.latency[o].outputPathLatencyMs, 1.0f) << o;
        EXPECT_LT(e->mix.mixSide.latency[o].outputPathLatencyMs, 100.0f) << o;
        EXPECT_LE(e->mix.mixSide.latency[o].routeBacklogMs, e->mix.mixSide.latency[o].outputPathLatencyMs) << o;
    }
}

// The ramps every gain change makes, seen on bus 0 with a constant input:
// exactly 240 samples from one level to the other, whichever gate moves.
TEST_F(RoutePassTest, RouteMuteAndSoloRampOverExactly240Samples) {
    struct Case {
        const char* name;
        std::function<void(AudioEngine&)> start;  // from silence to heard
        std::function<void(AudioEngine&)> stop;   // from heard to silence
    };
    const Case cases[] = {
        {"route", [](AudioEngine& a) { a.setRoute(0, kBus0, true); },
         [](AudioEngine& a) { a.setRoute(0, kBus0, false); }},
        {"mute", [](AudioEngine& a) { a.setMute(0, false); }, [](AudioEngine& a) { a.setMute(0, true); }},
        {"solo of another channel", [](AudioEngine& a) { a.setSolo(3, false); },
         [](AudioEngine& a) { a.setSolo(3, true); }},
        {"output mute", [](AudioEngine& a) { a.setOutputMute(kBus0, false); },
         [](AudioEngine& a) { a.setOutputMute(kBus0, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (std::string(c.name) != "route") {
            e->setRoute(0, kBus0, true);
            c.stop(*e);
            run(3);  // the route's own ramp and the gate's are both over
        }
        const std::vector<float> silent = run(2);
        ASSERT_EQ(silent.empty(), std::string(c.name) == "route") << "a bus without a live route is not written";
        for (float v : silent) ASSERT_EQ(v, 0.0f);

        c.start(*e);
        // A route switched on waits a pass for its first fill (1200 frames).
        if (std::string(c.name) == "route") {
            for (float v : run(1)) ASSERT_EQ(v, 0.0f);
        }
        const std::vector<float> up = run(2);
        ASSERT_GE(up.size(), 480u);
        for (size_t k = 0; k < 240; ++k) ASSERT_NEAR(up[k], 0.5f * float(k) / 240.0f, 1e-5f) << k;
        for (size_t k = 240; k < up.size(); ++k) ASSERT_NEAR(up[k], 0.5f, 1e-6f) << k;

        c.stop(*e);
        std::vector<float> down = pass();
        ASSERT_GE(down.size(), 2 * 300u);
        for (size_t k = 0; k < 240; ++k) ASSERT_NEAR(down[2 * k], 0.5f - 0.5f * float(k) / 240.0f, 1e-5f) << k;
        for (size_t k = 240; k < down.size() / 2; ++k) ASSERT_NEAR(down[2 * k], 0.0f, 1e-6f) << k;
    }
    // A disabled route retires once faded: it leaves the mix and the bus stops.
    EXPECT_EQ(e->mix.routeState.at(0, kBus0).live, 1) << "the solo case keeps the route";
    e->setRoute(0, kBus0, false);
    pass();
    EXPECT_EQ(e->mix.routeState.at(0, kBus0).live, 0);
    EXPECT_TRUE(pass().empty()) << "a bus without a live route is not written";
}

// A route switched on comes in on its gain ramp alone: on the bus lane the
// driver recorded, linear from 0 to full over exactly 240 samples, whether or
// not its input's drift is resampled (such a route first re-plans to its
// target backlog and may skip to it). Every run, on the manual clock.
TEST_F(RoutePassTest, ARouteSwitchedOnRampsLinearlyOnTheBusLaneInEveryRun) {
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        beginRun(run);
        e->setRoute(0, kBus0, true);
        const std::vector<float> busLeft = recordBusLane(8);
        size_t onset = 0;
        while (onset < busLeft.size() && busLeft[onset] == 0.0f) ++onset;
        ASSERT_GE(onset, 1u);
        ASSERT_LT(onset + 480, busLeft.size()) << "the route is heard";
        const size_t start = onset - 1;  // the ramp's first sample is 0
        for (size_t k = 0; k < 240; ++k)
            ASSERT_NEAR(busLeft[start + k], 0.5f * float(k) / 240.0f, 1e-5f) << "ramp sample " << k;
        for (size_t k = 240; k < 480; ++k) ASSERT_NEAR(busLeft[start + k], 0.5f, 1e-6f) << "sample " << k;
    }
}

// A voice swapped in on a channel fades in over 480 frames, and the bus
// carries that fade as it is: on the bus lane the driver recorded, from 0 to
// full in steps of 1/480, in every run.
TEST_F(RoutePassTest, AVoiceSwapFadesInOver480FramesOnTheBusLaneInEveryRun) {
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        beginRun(run);
        e->setRoute(0, kBus0, true);
        for (int i = 0; i < 6; ++i) pass();
        e->retireStageDetached(e->swapInStage(0, std::make_unique<PersonaStageDouble>()));
        const std::vector<float> busLeft = recordBusLane(16);
        size_t start = 0;
        while (start < busLeft.size() && busLeft[start] == 0.5f) ++start;
        ASSERT_LT(start + 960, busLeft.size()) << "the swap reaches the bus";
        for (size_t f = 0; f < 480; ++f)
            ASSERT_NEAR(busLeft[start + f], 0.5f * float(f) / 480.0f, 1e-5f) << "fade frame " << f;
        for (size_t f = 480; f < 960; ++f) ASSERT_NEAR(busLeft[start + f], 0.5f, 1e-6f) << "frame " << f;
    }
    e->waitForRetiredStages();
}

// A backlog that piles up (a burst of late input) snaps the read position
// forward; the route was loud, so the old level crossfades into the new one
// over exactly 240 samples.
TEST_F(RoutePassTest, ReadJumpWhileLoudCrossfadesOver240Samples) {
    e->setRoute(0, kBus0, true);
    run(5);
    const uint64_t snapsBefore = e->published.health.routes.at(0, kBus0).read(kRouteSnaps);
    signal = constant(-0.3f);
    feed(6000);  // everything beyond the cap is skipped; what stays is the new level
    const std::vector<float> block = pass();
    ASSERT_GE(block.size(), 2 * 300u);
    EXPECT_EQ(e->published.health.routes.at(0, kBus0).read(kRouteSnaps), snapsBefore + 1);
    EXPECT_GT(e->published.health.routes.at(0, kBus0).read(kRouteDiscardedFrames), 0u);
    for (size_t k = 0; k < 240; ++k) {
        const float p = float(k) / 240.0f;
        ASSERT_NEAR(block[2 * k], (1.0f - p) * 0.5f + p * -0.3f, 1e-5f) << k;
    }
    for (size_t k = 240; k < block.size() / 2; ++k) ASSERT_NEAR(block[2 * k], -0.3f, 1e-6f) << k;
}

// An input that runs short while loud: the route waits for it rather than
// play a scrap, fading what it last played out over 240 samples, counts the
// pass as starved while audible and each waiting pass as a resync; once the
// input delivers again it takes a whole pass, fading back in.
TEST_F(RoutePassTest, AStarvedRouteFadesOutWaitsThenTakesWhatArrives) {
    e->setRoute(0, kBus0, true);
    run(5);
    const RouteState& route = e->mix.routeState.at(0, kBus0);
    auto unread = [&] { return stream.mix.pending.frames() - route.readPosition; };
    const RouteCounterBlock& counted = e->published.health.routes.at(0, kBus0);
    const uint64_t withheldBefore = counted.read(kRouteWithheldTicks);
    const uint64_t shortBefore = e->published.channelWithheldTicks[0][kWithheldShort].load();
    stream.mix.pending.truncate(route.readPosition + 100);
    std::vector<float> left;
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> block = pass(false);
        if (block.empty()) left.resize(left.size() + lastFrames, 0.0f);
        for (size_t k = 0; k < block.size(); k += 2) left.push_back(block[k]);
        EXPECT_EQ(unread(), 100u) << "waiting pass " << i << " reads nothing";
    }
    ASSERT_GE(left.size(), 240u);
    for (uint32_t k = 0; k < 240; ++k) ASSERT_NEAR(left[k], 0.5f * (1.0f - float(k) / 240.0f), 1e-5f) << k;
    for (size_t k = 240; k < left.size(); ++k) ASSERT_EQ(left[k], 0.0f) << k;
    EXPECT_EQ(counted.read(kRouteZeroFills), 1u) << "the pass that went silent while loud";
    EXPECT_EQ(counted.read(kRouteResyncs), 3u);
    EXPECT_EQ(counted.read(kRouteWithheldTicks) - withheldBefore, 3u) << "each waiting pass withheld the audio";
    EXPECT_EQ(e->published.channelWithheldTicks[0][kWithheldShort].load() - shortBefore, 3u);
    EXPECT_TRUE(route.pull.primed) << "a wait shorter than 80 ms keeps the route primed";

    const std::vector<float> back = pass();
    ASSERT_EQ(back.size(), 2u * lastFrames);
    EXPECT_EQ(unread(), 100u) << "a whole pass is taken, the scrap first";
    for (uint32_t k = 0; k < 240; ++k) ASSERT_NEAR(back[2 * k], 0.5f * float(k) / 240.0f, 1e-5f) << k;
    for (size_t k = 240; k < back.size() / 2; ++k) ASSERT_FLOAT_EQ(back[2 * k], 0.5f) << k;
}

// A source that stays short past 80 ms: the route gives the scrap up and
// starts over, waiting for a first fill again.
TEST_F(RoutePassTest, ARouteStarvedFor80MsDropsTheScrapAndPrimesAgain) {
    e->setRoute(0, kBus0, true);
    run(5);
    const RouteState& route = e->mix.routeState.at(0, kBus0);
    stream.mix.pending.truncate(route.readPosition + 100);
    for (int i = 0; i < 8; ++i) pass(false);
    EXPECT_TRUE(route.pull.primed) << "still within its 3840 frames of waiting";
    pass(false);
    EXPECT_FALSE(route.pull.primed);
    EXPECT_EQ(stream.mix.pending.frames(), route.readPosition) << "the 100 frames were passed over";
    feed(700);
    pass(false);
    EXPECT_EQ(stream.mix.pending.frames() - route.readPosition, 700u) << "under the 1200 frames of a first fill";
    feed(600);
    pass(false);
    EXPECT_TRUE(route.pull.primed);
    EXPECT_EQ(stream.mix.pending.frames() - route.readPosition, 1300u - lastFrames);
}

// A route switched on over 5000 unread frames starts 960 behind the newest
// one; short of the 1200 a first fill needs, it waits a pass, then takes.
TEST_F(RoutePassTest, ANewRouteStarts960BehindAndWaitsForItsFirstFill) {
    feed(5000 - 1440);
    e->setRoute(0, kBus0, true);
    pass();
    const RouteState& route = e->mix.routeState.at(0, kBus0);
    // 960 behind at a pass of 480 frames, and as much more as the pass was longer.
    const uint32_t behind = 960u + (lastFrames - 480u);
    EXPECT_EQ(stream.mix.pending.frames() - route.readPosition, behind);
    EXPECT_FALSE(route.pull.primed);
    const uint64_t fedBefore = fed;
    pass();
    EXPECT_TRUE(route.pull.primed);
    EXPECT_EQ(stream.mix.pending.frames() - route.readPosition, behind + uint32_t(fed - fedBefore) - lastFrames)
        << "a whole pass taken";
}

// A route re-planning against its target (its input was replaced) with 2000
// frames unread skips the 560 beyond the 1440 target in one step and takes
// the pass: one clock join, the skipped frames counted as discarded.
TEST_F(RoutePassTest, ARePlannedRouteWithABacklogSkipsToItsTarget) {
    e->setRoute(0, kBus0, true);
    run(5);
    RouteState& route = e->mix.routeState.at(0, kBus0);
    const uint64_t discardedBefore = e->published.health.routes.at(0, kBus0).read(kRouteDiscardedFrames);
    route.pull.mode = 1;
    feed(2000 - (stream.mix.pending.frames() - route.readPosition) - lastFrames);
    pass();
    EXPECT_EQ(stream.mix.pending.frames() - route.readPosition, 1440u - lastFrames);
    EXPECT_EQ(e->published.health.routes.at(0, kBus0).read(kRouteClockJoins), 1u);
    EXPECT_EQ(e->published.health.routes.at(0, kBus0).read(kRouteDiscardedFrames) - discardedBefore, 560u);
    EXPECT_EQ(route.pull.mode, 0);
}

// A channel fed by an ASIO input pair: a backlog two blocks beyond what the
// driver keeps in flight is trimmed to it at once; one block beyond stands a
// second before it is trimmed. Timer passes know no gate and trim nothing.
TEST_F(RoutePassTest, StandingBacklogOfAnAsioInputIsTrimmedToTheGate) {
    e->setRoute(0, kBus0, true);
    run(5);
    stream.mix.pacing.asio = true;
    run(3);
    RouteState& route = e->mix.routeState.at(0, kBus0);
    ASSERT_TRUE(route.pull.primed);
    const MixRecords records = e->mixRecords();
    const AsioHealth& asio = e->published.health.asio;
    EXPECT_EQ(asio.standTrimFrames.read(), 0u) << "timer passes leave the backlog alone";

    // fill: unread frames; older: those of them that came before this pass's intake.
    auto standing = [&](uint32_t fill, uint32_t older) {
        stream.mix.pending.truncate(route.readPosition);
        feed(fill);
        stream.mix.framesAtPassStart = route.readPosition + older;
    };
    constexpr int32_t kGate = 480;
    constexpr uint32_t kAsioBlock = 128;
    standing(kGate + 256, kGate + 256);  // two blocks and more have stood since before the pass
    EXPECT_EQ(trimStandingBacklog(records, kBus0, 0, stream, 480, kGate, kAsioBlock), 256u);
    EXPECT_EQ(stream.mix.pending.frames() - route.readPosition, uint32_t(kGate));
    EXPECT_EQ(asio.standTrimsCap.read(), 1u);

    standing(kGate + 100, 200);  // what stood is under two blocks: it must stand a second first
    uint32_t trimmed = 0;
    int calls = 0;
    while (trimmed == 0 && calls < 200) {
        trimmed = trimStandingBacklog(records, kBus0, 0, stream, 480, kGate, kAsioBlock);
        ++calls;
    }
    EXPECT_EQ(trimmed, 100u);
    EXPECT_EQ(calls, 100) << "48000 frames of dwell at 480 a pass";
    EXPECT_EQ(asio.standTrimsDwell.read(), 1u);
    EXPECT_EQ(asio.standTrimFrames.read(), 356u);
}

// The bus's soft clip on real sends: full scale bends to 0.9304 at its peak,
// -6 dBFS passes untouched.
TEST_F(RoutePassTest, FullScaleSineOnABusPeaksAtTheSoftClipAndMinusSixPassesUnchanged) {
    struct Case {
        float level;
        float peak;
        bool limited;
    };
    for (const Case c : {Case{1.0f, 0.9304f, true}, Case{0.5011872f, 0.5011872f, false}}) {
        SCOPED_TRACE(c.level);
        TearDown();
        SetUp();
        signal = tone(997.0, c.level);
        e->setRoute(0, kBus0, true);
        const std::vector<float> left = run(100);
        ASSERT_GT(left.size(), 40000u);
        float peak = 0.0f;
        for (size_t k = 480; k < left.size(); ++k) peak = std::max(peak, std::fabs(left[k]));
        EXPECT_NEAR(peak, c.peak, c.limited ? 0.001f : 1e-6f);
        EXPECT_EQ(e->mix.outputStage[kBus0].limited > 0, c.limited);
    }
}

// Input side selection and the rack run on the channel's new frames before
// any route reads them, and the strip meters see every frame once.
TEST_F(RoutePassTest, ChannelProcessingRunsOnTheNewFramesInPlace) {
    e->mix.mixSide.inputSide[0].side = 1;  // the left input on both sides
    snapInputSide(e->mix.mixSide.inputSide[0]);
    signal = constant(0.25f);
    right = constant(-0.7f);
    e->setRoute(0, kBus0, true);
    run(5);
    EXPECT_EQ(e->mix.mixSide.strips[0].samples, 2 * fed) << "every frame metered once";
    // Each pass publishes (and so clears) the strip's peak: read what it published.
    MeterLevels published;
    e->takeInputMeters(published);
    EXPECT_NEAR(published.inputPrePeakDb[0], 20.0f * std::log10(0.25f), 1e-4f);
    const std::vector<float> block = pass();
    ASSERT_FALSE(block.empty());
    for (size_t k = 0; k < block.size(); ++k) ASSERT_NEAR(block[k], 0.25f, 1e-6f) << k;
}

// A node that must follow the voice stage is heard on the buses; hardware
// outputs take the signal before it.
struct AfterVoiceNode : DspNode {
    AfterVoiceNode() : DspNode(1) {}
    void process(float* samples, int frames, int channels, int) override {
        for (int i = 0; i < frames * channels; ++i) samples[i] += 0.1f;
    }
    NodeType type() const override { return 0; }
    bool runsAfterPersona() const override { return true; }
};

TEST_F(RoutePassTest, HardwareOutputsHearTheSignalBeforeThePostVoiceNode) {
    bindSpeakers();
    e->mix.channels[0].rack.push_back(DspNodePtr(new AfterVoiceNode));
    signal = constant(0.25f);
    e->setRoute(0, kBus0, true);
    e->setRoute(0, 0, true);
    run(2);  // the routes' first fill and their fade-in
    ASSERT_TRUE(stream.mix.pendingAuxActive);
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> bus = run(1);
        ASSERT_FALSE(bus.empty());
        EXPECT_FLOAT_EQ(bus[100], 0.35f);
        EXPECT_FLOAT_EQ(e->mix.mixSide.mix[2 * 100], 0.25f) << "the speakers' sends";
    }
}

// Speakers whose padding query fails every pass sit each pass out, flagged
// for the device thread, while the bus from the same channel plays on and the
// channel's unread input stays bounded.
TEST_F(RoutePassTest, FailingSpeakersAreSkippedAndFlaggedWhileTheBusPlaysOn) {
    bindSpeakers();
    FailureSpec failure;
    failure.call = "IAudioClient::GetCurrentPadding";
    failure.endpoint = kSpeakers;
    failure.hr = AUDCLNT_E_DEVICE_INVALIDATED;
    ASSERT_EQ(injectFailure(failure), "");
    e->setRoute(0, kBus0, true);
    e->setRoute(0, 0, true);
    std::vector<float> bus = run(40);
    EXPECT_EQ(e->published.health.outputs[0].read(kOutPaddingFailSkips), 40u);
    EXPECT_TRUE(render->output.deviceInvalidated.load());
    EXPECT_EQ(e->mix.outputStage[0].samples, 0u);
    ASSERT_GT(bus.size(), 30u * 480u);
    EXPECT_FLOAT_EQ(bus.back(), 0.5f);
    EXPECT_GT(e->published.health.routes.at(0, 0).read(kRouteSnaps), 0u);
    EXPECT_LT(stream.mix.pending.frames(), 4000u);
    clearFailures();
}

// Binding a speaker stream while a route to it is live but has read nothing
// yet starts that route from a reset switch; the rebound flag shows the bind.
TEST_F(RoutePassTest, BindingAnOutputResetsRoutesThatHaveNotReadYet) {
    e->setRoute(0, 0, true);
    run(3);  // no speaker bound: the route is live, its read position stays at 0
    ASSERT_EQ(e->mix.routeState.at(0, 0).live, 1);
    ASSERT_EQ(e->mix.routeState.at(0, 0).readPosition, 0u);
    bindSpeakers();
    EXPECT_EQ(e->mix.routeSwitch.at(0, 0).command, 2);
    EXPECT_EQ(e->mix.mixSide.rebound[0], 1);
    EXPECT_EQ(e->mix.mixSide.bindCount[0], 1u);
    pass();
    EXPECT_EQ(e->mix.routeSwitch.at(0, 0).command, 0) << "the send took the reset";
    EXPECT_GT(e->mix.outputStage[0].samples, 0u);
}

// Nobody reads channel 1: its unread input keeps only the last 1024 frames.
// A routed channel keeps what its slowest route has not read.
TEST_F(RoutePassTest, EndOfPassConsumeKeepsUnreadInputShort) {
    e->setRoute(0, kBus0, true);
    run(10);
    const uint32_t backlogFrames = stream.mix.pending.frames();
    EXPECT_EQ(e->mix.routeState.at(0, kBus0).readPosition, 0u) << "everything read was dropped";
    EXPECT_GT(backlogFrames, 0u);
    EXPECT_LE(backlogFrames, 2400u);

    e->setRoute(0, kBus0, false);
    run(3);
    EXPECT_EQ(stream.mix.pending.frames(), 1024u);
}

// Impulses every 4000 frames: the bus copy's impulses move by exactly the
// offset, while the speakers' route keeps no delay.
TEST_F(RoutePassTest, ChannelOffsetDelaysOnlyTheBusCopyBy960Frames) {
    bindSpeakers();
    signal = [](uint64_t n) { return n % 4000 == 0 ? 0.5f : 0.0f; };
    e->setRoute(0, kBus0, true);
    e->setRoute(0, 0, true);
    auto phaseOfImpulses = [](const std::vector<float>& left, size_t from) {
        int64_t phase = -1;
        for (size_t i = from; i < left.size(); ++i) {
            if (left[i] < 0.25f) continue;
            const int64_t p = int64_t(i % 4000);
            if (phase >= 0 && p != phase) return int64_t(-2);  // impulses not evenly spaced
            phase = p;
        }
        return phase;
    };
    // Every pass feeds what the previous one mixed, so the recording's frame
    // count and the fed frames keep one constant lag; impulses sit at its phase.
    std::vector<float> recording = run(60);
    const size_t offsetAt = recording.size();
    const int64_t phaseBefore = phaseOfImpulses(recording, 4800);
    ASSERT_GE(phaseBefore, 0);

    e->setChannelOffset(0, 20);
    const std::vector<float> after = run(120);
    recording.insert(recording.end(), after.begin(), after.end());
    EXPECT_EQ(e->mix.routeState.at(0, kBus0).delay, 960);
    EXPECT_EQ(e->mix.routeState.at(0, 0).delay, 0) << "hardware outputs are never delayed";
    const int64_t phaseAfter = phaseOfImpulses(recording, offsetAt + 48000);
    ASSERT_GE(phaseAfter, 0);
    EXPECT_EQ((phaseAfter - phaseBefore + 4000) % 4000, 960);

    e->setChannelOffset(0, 2500);
    EXPECT_EQ(e->channelOffsetMs(0), 1000u) << "offsets are held to a second";
}

// A mute cue on a channel routed to the speakers and a bus: the speakers
// carry it, the bus does not, and a route gain of 0 silences it.
TEST_F(RoutePassTest, MuteCuePlaysOnTheRoutedSpeakersOnly) {
    bindSpeakers();
    signal = constant(0.0f);
    e->setRoute(0, kBus0, true);
    e->setRoute(0, 0, true);
    run(5);
    auto peak = [](const float* v, size_t n) {
        float m = 0.0f;
        for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
        return m;
    };
    // The speakers' block of a pass: what their output stage counted.
    auto speakerPass = [&](float& speakers) {
        const uint64_t before = e->mix.outputStage[0].samples;
        const std::vector<float> block = pass();
        const size_t written = size_t(e->mix.outputStage[0].samples - before);
        speakers = std::max(speakers, peak(render->output.work.data(), written));
        return block;
    };
    e->setMuteCue(1, 0);
    float speakers = 0.0f, bus = 0.0f;
    for (int i = 0; i < 4; ++i) {
        const std::vector<float> block = speakerPass(speakers);
        bus = std::max(bus, peak(block.data(), block.size()));
    }
    EXPECT_GT(speakers, 0.05f);
    EXPECT_EQ(bus, 0.0f);

    e->setRouteGain(0, 0, 0.0f);
    run(3);
    e->setMuteCue(3, 0);
    speakers = 0.0f;
    for (int i = 0; i < 4; ++i) speakerPass(speakers);
    EXPECT_EQ(speakers, 0.0f) << "the cue follows the route's gain";
}

TEST_F(RoutePassTest, PassesWithSendsToABusAndTheSpeakersAllocateNothing) {
    bindSpeakers();
    signal = tone(997.0, 0.5f);
    e->setRoute(0, kBus0, true);
    e->setRoute(0, 0, true);
    e->setMute(0, true);
    run(5);
    const RouteCounterValues busBefore = e->published.health.routes.at(0, kBus0).readAll();
    const OutputCounterValues speakersBefore = e->published.health.outputs[0].readAll();
    AllocAuditTarget audit;
    e->mix.passAudit = &audit;
    e->setMute(0, false);
    e->setMuteCue(1, 0);
    e->setChannelOffset(0, 20);
    run(20);
    e->mix.passAudit = nullptr;
    EXPECT_EQ(audit.events.load(), 0u);
    // The counters were written inside the audit: reads, lag checks, strip writes.
    const RouteCounterValues bus = e->published.health.routes.at(0, kBus0).readAll();
    for (RouteCounter counter : {kRouteReads, kRouteLagChecks})
        EXPECT_GT(bus[counter], busBefore[counter]) << counter;
    EXPECT_EQ(e->published.health.outputs[0].read(kOutStripWrites) - speakersBefore[kOutStripWrites], 20u);
    EXPECT_GT(e->mix.outputStage[0].samples, 0u);
    EXPECT_GT(e->mix.outputStage[kBus0].samples, 0u);
}

}  // namespace

// The meters of a real pass: a tone on channel 0 into bus 0 reads its level
// on the channel, the route, the bus and the bus's balance (the voice alone).
TEST_F(RoutePassTest, ATonesLoudnessShowsOnItsChannelRouteAndBus) {
    signal = tone(997.0, 0.5f);
    e->setVoiceChannels(1);
    e->setRoute(0, kBus0, true);
    run(350);
    MeterLevels meters;
    e->takeInputMeters(meters);
    EXPECT_NEAR(meters.inputPeakDb[0], -6.02f, 0.05f);
    EXPECT_NEAR(meters.inputRmsDb[0], -9.03f, 0.05f);
    OutputLevelsReading reading;
    e->readOutputMeters(reading);
    EXPECT_NEAR(reading.routeLufs[0][kBus0], -6.0f, 0.1f);
    EXPECT_EQ(reading.routeLufs[0][kBus0 + 1], -200.0f);
    EXPECT_NEAR(reading.outputs[kBus0].shortTermLufs, -6.0f, 0.1f);
    EXPECT_NEAR(reading.outputs[kBus0].integratedLufs, -6.0f, 0.1f);
    EXPECT_TRUE(reading.paired[kBus0].valid);
    EXPECT_TRUE(reading.paired[kBus0].otherSilent);
    EXPECT_NEAR(reading.paired[kBus0].voiceLufs, -6.0f, 0.1f);
}

}  // namespace route_pass_test
