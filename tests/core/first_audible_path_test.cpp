// The first audible path through the running engine: its own device and mix
// threads open the simulated USB mic into channel 0 and the speakers on output
// 0; a 997 Hz tone at half scale, routed to bus 0 and the speakers, is
// recorded from the bus lane and the speakers' tap, and its onset is timed in
// the lane and in a loopback of the speakers. The process runs on the manual
// counter, so every run plays the same periods in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/wav_file.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/impulse_timing.h"

namespace first_audible_path_test {

namespace {

const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr uint32_t kBus0 = 6;
constexpr double kRate = 48000.0;
// Half-scale 997 Hz: no two neighbouring samples differ by more than this.
const float kToneStep = float(0.5 * 2.0 * std::numbers::pi * 997.0 / kRate) + 0.002f;

size_t onsetOf(const std::vector<float>& x) {
    size_t i = 0;
    while (i < x.size() && std::fabs(x[i]) < 0.01f) ++i;
    return i;
}

// What is wrong with a tone recording after its onset and a start-up: blocks
// of 10 ms must peak at the tone's level with the tone's RMS, nothing may go
// above it, and no step may be larger than the sine itself makes.
struct ToneFaults {
    size_t clicks = 0, quietBlocks = 0, loud = 0, blocks = 0;
    float worstStep = 0.0f;
};
ToneFaults judgeTone(const std::vector<float>& x, size_t onset) {
    ToneFaults f;
    const size_t begin = onset + 4800, end = std::min(x.size() - 480, begin + 96000);
    for (size_t i = begin + 1; i < end; ++i) {
        const float step = std::fabs(x[i] - x[i - 1]);
        f.worstStep = std::max(f.worstStep, step);
        f.clicks += step > kToneStep;
        f.loud += std::fabs(x[i]) > 0.5f + 1e-3f;
    }
    for (size_t b = begin; b + 480 <= end; b += 480, ++f.blocks) {
        float peak = 0.0f;
        double energy = 0.0;
        for (size_t i = b; i < b + 480; ++i) {
            peak = std::max(peak, std::fabs(x[i]));
            energy += double(x[i]) * x[i];
        }
        const double rms = std::sqrt(energy / 480.0);
        if (peak < 0.49f || std::fabs(rms - 0.5 / std::numbers::sqrt2) > 0.01) ++f.quietBlocks;
    }
    return f;
}

// The frequency of a tone between two samples, from its rising zero
// crossings placed between samples by straight lines.
double toneFrequency(const std::vector<float>& x, size_t begin, size_t end) {
    double first = -1.0, last = -1.0;
    size_t crossings = 0;
    for (size_t i = std::max<size_t>(begin, 1); i < end && i < x.size(); ++i) {
        if (!(x[i - 1] < 0.0f && x[i] >= 0.0f)) continue;
        const double at = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
        if (first < 0.0) first = at;
        last = at;
        ++crossings;
    }
    return crossings < 2 ? 0.0 : double(crossings - 1) * kRate / (last - first);
}

// The lag (in samples, within +-maxLag) at which `late` best matches `early`
// over [from, to), by normalised cross-correlation.
long lagOf(const std::vector<float>& late, const std::vector<float>& early, size_t from, size_t to, long maxLag) {
    long best = 0;
    double bestScore = -2.0;
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double dot = 0.0, a = 0.0, b = 0.0;
        for (size_t i = from; i < to; ++i) {
            const long j = long(i) - lag;
            if (j < 0 || size_t(j) >= early.size() || i >= late.size()) continue;
            dot += double(late[i]) * early[size_t(j)];
            a += double(late[i]) * late[i];
            b += double(early[size_t(j)]) * early[size_t(j)];
        }
        const double score = a > 0.0 && b > 0.0 ? dot / std::sqrt(a * b) : -1.0;
        if (score > bestScore) bestScore = score, best = lag;
    }
    return best;
}

struct PathRun {
    ToneFaults bus, tap;
    size_t losses = 0;
    double busMs = 0.0, speakerMs = 0.0, laneQueueMs = 0.0;
    long readApart = 0;  // the speakers' read position less the bus's
    int64_t originQpc = 0;
    uint64_t originAt = 0, laneOrigin = 0;
    size_t busOnset = 0, tapOnset = 0, loopOnset = 0;
    double loopOnsetQpc = 0.0;
    std::vector<float> tapLeft;
};

class FirstAudiblePath : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        tapPath = root.path() + "/speakers.wav";
        SourceSpec silence;
        silence.type = "silence";
        ASSERT_EQ(setEndpointSource(kUsbMic, silence), "");
        ASSERT_EQ(setEndpointTap(kSpeakers, tapPath), "");
    }
    void TearDown() override {
        engine.reset();
        loopback.reset();
        SimMachine::forgetCurrent();
        CoUninitialize();
        EngineSimTest::TearDown();
    }

    // A loopback stream on the speakers: what they play, with its device time.
    void startLoopback() { ASSERT_TRUE(loopback.emplace().open(kSpeakers, true)); }
    void takeLoopback() {
        if (loopback) loopback->take();
    }
    void takeBus() {
        for (;;) {
            uint32_t got = 0;
            if (!readDriverLane(LaneKind::Bus, 0, lanePosition, lane.data(), 4800, got) || got == 0) return;
            for (uint32_t k = 0; k < got; ++k) busLeft.push_back(lane[2 * k]);
        }
    }
    // What the engine and the driver count as lost on the way: a timer stall
    // that skips frames, a speaker that could not be written, a bus write that
    // came too late for the driver or left a gap in its lane. A dry tick is
    // left out: in lockstep the speakers may take their period at the very
    // tick the pass fills them, which counts as dry with nothing missing, and
    // a real gap would show in the tap's recording, which is judged whole.
    struct LossCounts {
        uint64_t resyncs = 0, droppedFrames = 0, paddingFailures = 0, laneBytes = 0;
    };
    LossCounts lossCounts() {
        LaneStatus lane0;
        EXPECT_TRUE(driverLaneStatus(LaneKind::Bus, 0, lane0));
        const OutputCounterBlock& speaker = engine->published.health.outputs[0];
        return {engine->handOver.streams.resyncs.load(),
                speaker.read(kOutClampDrops) + speaker.read(kOutPassthroughDropFrames),
                speaker.read(kOutPaddingFailSkips),
                lane0.lateDropBytes + lane0.gapBytes};
    }
    // Losses from `before` on (a lane that lost bytes counts once).
    size_t lossesSince(const LossCounts& before) {
        const LossCounts now = lossCounts();
        return size_t(now.resyncs - before.resyncs + now.droppedFrames - before.droppedFrames +
                      now.paddingFailures - before.paddingFailures + (now.laneBytes != before.laneBytes ? 1 : 0));
    }

    void recordFor(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            tick();
            takeBus();
            takeLoopback();
        }
    }
    // The whole path with a fresh engine and fresh recordings.
    void runPath(PathRun& run) {
        clock.emplace();
        engine = newEngine();
        engine->start(true);
        ASSERT_EQ(engine->bindBusSource(0, kUsbMic, false, -1, 0), 0);
        engine->setOutputDevice(0, kSpeakers);
        engine->setRoute(0, kBus0, true);
        engine->setRoute(0, 0, true);
        ASSERT_TRUE(adoptStreams(*engine, {0}, {0}));
        ASSERT_NO_FATAL_FAILURE(startLoopback());
        for (int i = 0; i < 30; ++i) tick();

        uint32_t got = 0;
        lanePosition = kLaneWritePosition;
        ASSERT_TRUE(readDriverLane(LaneKind::Bus, 0, lanePosition, nullptr, 0, got));
        laneOrigin = lanePosition;
        const LossCounts atOrigin = lossCounts();
        run.originQpc = qpcNow();
        run.originAt = driverLanePositionAt(run.originQpc);
        takeLoopback();
        loopback->got = {};
        SourceSpec tone;
        tone.type = "sine";
        tone.frequency = 997.0;
        tone.level = 0.5;
        ASSERT_EQ(setEndpointSource(kUsbMic, tone), "");
        recordFor(250);

        // The lane's queue through a tick, in steps of a few milliseconds.
        run.laneQueueMs = 0.0;
        for (int i = 0; i < 20; ++i) {
            LaneStatus status;
            ASSERT_TRUE(driverLaneStatus(LaneKind::Bus, 0, status));
            run.laneQueueMs += double(status.queuedBytes) / kLaneFrameBytes / 48.0 / 20.0;
            TestClock::advance(3 * kTicksPerMs);
        }
        // The mix thread's own figures are read once it has stopped.
        stopOnManualClock(*engine);
        // What the engine reports of each output's path (averages the mix thread keeps).
        run.busMs = engine->mix.mixSide.latency[kBus0].outputPathLatencyMs;
        run.speakerMs = engine->mix.mixSide.latency[0].outputPathLatencyMs;
        run.readApart = long(engine->mix.routeState.at(0, 0).readPosition) -
                        long(engine->mix.routeState.at(0, kBus0).readPosition);
        run.losses = lossesSince(atOrigin);
        engine.reset();
        const impulse_timing::Timed loop = std::move(loopback->got);
        loopback.reset();
        SimMachine::forgetCurrent();
        clock.reset();

        WavData tap;
        std::string error;
        ASSERT_TRUE(readWav(tapPath, tap, error)) << error;
        std::vector<float>& tapLeft = run.tapLeft;
        for (size_t i = 0; i < tap.samples.size(); i += 2) tapLeft.push_back(tap.samples[i]);

        run.busOnset = onsetOf(busLeft);
        run.tapOnset = onsetOf(tapLeft);
        run.loopOnset = onsetOf(loop.left);
        ASSERT_LT(run.busOnset + 4800 + 96000, busLeft.size()) << "the bus carries two seconds of tone";
        ASSERT_LT(run.tapOnset + 4800 + 96000, tapLeft.size()) << "the speakers carry two seconds of tone";
        ASSERT_LT(run.loopOnset, loop.left.size());
        run.laneOrigin = laneOrigin;
        run.loopOnsetQpc = loop.qpc[run.loopOnset];
        run.bus = judgeTone(busLeft, run.busOnset);
        run.tap = judgeTone(tapLeft, run.tapOnset);

    }

    std::optional<ManualClock> clock;
    SimEngine engine;
    std::string tapPath;
    std::optional<impulse_timing::CaptureTap> loopback;
    uint64_t lanePosition = 0, laneOrigin = 0;
    std::vector<float> busLeft;
    std::vector<float> lane = std::vector<float>(2 * 4800);
};

TEST_F(FirstAudiblePath, ToneReachesBusAndSpeakersContinuouslyAndAlignedWithinTheReportedLatencies) {
    PathRun run;
    ASSERT_NO_FATAL_FAILURE(runPath(run));
    EXPECT_EQ(run.losses, 0u) << "on the manual counter no device or pass is ever late";
    // The speakers' route starts after the bus's, once its device is bound,
    // and joins it: both outputs read the mic at one delay.
    EXPECT_EQ(run.readApart, 0);
    for (const auto& [what, f] : {std::pair{"bus 0 recording", run.bus}, std::pair{"speakers' tap", run.tap}}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(f.clicks, 0u) << "worst step " << f.worstStep;
        EXPECT_EQ(f.quietBlocks, 0u) << "of " << f.blocks;
        EXPECT_EQ(f.loud, 0u);
    }

    // The onset reaches the two outputs no further apart than the slower
    // path explains, and the engine's estimates are plausible. The bus
    // estimate covers the engine's staging and route backlog only; the
    // stamped writes also sit in the driver's queue ahead of its clock, read
    // here from the lane. One device period of slack covers each side's
    // period-sized steps.
    const double busOnsetQpc =
        double(run.originQpc) +
        (double(int64_t(run.laneOrigin - run.originAt)) / kLaneFrameBytes + double(run.busOnset)) * 1e7 / kRate;
    const double apartMs = (run.loopOnsetQpc - busOnsetQpc) / 1e4;
    EXPECT_GT(run.busMs, 0.5);
    EXPECT_LT(run.busMs, 100.0);
    EXPECT_GT(run.speakerMs, 0.5);
    EXPECT_LT(run.speakerMs, 100.0);
    EXPECT_LE(std::fabs(apartMs), std::max(run.speakerMs, run.busMs + run.laneQueueMs) + 10.0)
        << "speakers " << apartMs << " ms after the bus; lane queue " << run.laneQueueMs << " ms, bus path " << run.busMs
        << " ms, speaker path " << run.speakerMs << " ms";
}

// A mic whose clock runs 1500 ppm fast plays its 440 Hz tone at 440.66 Hz in
// real time. Opened fresh, it reaches the bus at that rate from its first
// second: the servo starts from the rate the drain measured and keeps it,
// rather than starting from the nominal rate and creeping over. The manual
// counter plays every period at the same instant on every run.
TEST_F(FirstAudiblePath, ANewMicPlaysAtItsTrueRateFromItsFirstSecond) {
    constexpr double kPpm = 1500.0;
    const double trueHz = 440.0 * (1.0 + kPpm * 1e-6);
    ASSERT_EQ(setEndpointClockError(kUsbMic, kPpm), "");
    SourceSpec tone;
    tone.type = "sine";
    tone.frequency = 440.0;
    tone.level = 0.5;
    ASSERT_EQ(setEndpointSource(kUsbMic, tone), "");
    clock.emplace();
    engine = newEngine();
    engine->start(true);
    uint32_t got = 0;
    lanePosition = kLaneWritePosition;
    ASSERT_TRUE(readDriverLane(LaneKind::Bus, 0, lanePosition, nullptr, 0, got));
    ASSERT_EQ(engine->bindBusSource(0, kUsbMic, false, -1, 0), 0);
    engine->setOutputDevice(0, kSpeakers);
    engine->setRoute(0, kBus0, true);
    ASSERT_TRUE(adoptStreams(*engine, {0}, {0}));
    recordFor(400);

    const size_t onset = onsetOf(busLeft);
    ASSERT_LT(onset + 3 * 48000, busLeft.size()) << "three seconds of tone on the bus";
    for (size_t second = 0; second < 3; ++second) {
        const size_t begin = onset + second * 48000;
        const double hz = toneFrequency(busLeft, begin, begin + 48000);
        EXPECT_NEAR(hz / trueHz, 1.0, 0.0005) << "second " << second << ": " << hz << " Hz";
    }
}

// Two channels on the whole of one mic each open it and run their own drift
// servo; with alignment on, their copies on buses 0 and 1 stay within 1 ms
// of each other from the first second on. The mic plays noise, so any lag shows in
// the cross-correlation of 50 ms windows.
// The clock stands still while both streams open, so they start at one
// instant. Each drain thread may still take the packet due at a pass's own
// instant before or after that pass reads its ring, so the two routes' first
// fills see backlogs a packet apart; they must start level all the same.
TEST_F(FirstAudiblePath, TwoChannelsOnOneMicStayWithinAMillisecondOnTheirBuses) {
    struct Case {
        const char* what;
        int lateRouteTicks;  // ticks after the streams run before channel 1's route is switched on
    } cases[] = {{"both routes before the streams open", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourceSpec noise;
        noise.type = "noise";
        noise.level = 0.5;
        ASSERT_EQ(setEndpointSource(kUsbMic, noise), "");
        clock.emplace();
        engine = newEngine();
        engine->start(true);
        engine->setChannelAlign(true);
        ASSERT_EQ(engine->bindBusSource(0, kUsbMic, false, -1, 0), 0);
        ASSERT_EQ(engine->bindBusSource(1, kUsbMic, false, -1, 0), 0);
        engine->setOutputDevice(0, kSpeakers);
        engine->setRoute(0, kBus0, true);
        if (c.lateRouteTicks == 0) engine->setRoute(1, kBus0 + 1, true);
        ASSERT_TRUE(adoptStreams(*engine, {0, 1}, {0}));
        recordFor(c.lateRouteTicks);
        if (c.lateRouteTicks > 0) engine->setRoute(1, kBus0 + 1, true);
        for (int i = 0; i < 10; ++i) tick();  // the route takes its first passes

        uint64_t position[2] = {kLaneWritePosition, 0};
        uint32_t got = 0;
        ASSERT_TRUE(readDriverLane(LaneKind::Bus, 0, position[0], nullptr, 0, got));
        position[1] = position[0];
        std::vector<float> left[2];
        for (int i = 0; i < 400; ++i) {
            tick();
            for (uint32_t bus = 0; bus < 2; ++bus)
                while (readDriverLane(LaneKind::Bus, bus, position[bus], lane.data(), 4800, got) && got > 0)
                    for (uint32_t k = 0; k < got; ++k) left[bus].push_back(lane[2 * k]);
        }
        stopOnManualClock(*engine);
        engine.reset();
        SimMachine::forgetCurrent();
        clock.reset();

        const size_t n = std::min(left[0].size(), left[1].size());
        ASSERT_GT(n, 3u * 48000u);
        long worst = 0;
        for (size_t at = 0; at + 2400 <= n; at += 4800) {
            const long lag = lagOf(left[1], left[0], at, at + 2400, 1200);
            if (std::labs(lag) > std::labs(worst)) worst = lag;
        }
        EXPECT_LE(std::labs(worst), 48) << "channel 1 lags channel 0 by up to " << worst << " samples";
    }
}

}  // namespace

}  // namespace first_audible_path_test
