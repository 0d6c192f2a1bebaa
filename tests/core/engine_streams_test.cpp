// Streams through the engine: the device thread opens each microphone in its
// mode and hands it to the mix thread, the tone arrives in the channel's
// backlog without steps, a fast mic clock is absorbed by the drift
// servo, lost streams heal, an exclusive holder is retried with the back-off,
// faults are contained, every stream is released exactly once, and the
// device thread's open, close and heal logs and released counts are published.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "engine/base/alloc_audit.h"
#include "engine/core/channels/channel_input_step.h"
#include "engine/devices/slot_reconciler.h"
#include "platform/sim/exclusive_hold.h"
#include "platform/sim/machine_control.h"
#include "platform/win/mmdevice.h"
#include "tests/core/engine_streams_fixture.h"

namespace engine_streams_test {

namespace {

// The device thread publishes a stream's logs just after the stream goes
// live, so a test that saw it go live waits for the copy.
template <uint32_t N>
std::vector<uint16_t> publishedCodes(const EventSnapshot<N>& snapshot, EngineEventLog<N>& log) {
    uint64_t seen = 0;
    EXPECT_TRUE(::waitFor([&] { return readSnapshot(snapshot, log, seen); })) << "no whole, published copy";
    std::vector<uint16_t> codes;
    for (uint32_t i = 0; i < log.count && i < N; ++i) codes.push_back(log.records[i].code);
    return codes;
}

std::vector<uint16_t> healCodes(const EventSnapshot<2>& snapshot) {
    EngineEventLog<2> log{};
    return publishedCodes(snapshot, log);
}

// Half-scale 997 Hz: no two neighbouring samples differ by more than this.
const float kToneStep = float(0.5 * 2.0 * std::numbers::pi * 997.0 / 48000.0 * 1.1);

TEST_F(EngineStreams, EachMicOpensInItsModeAndTheSpeakerIsBoundToItsOutput) {
    engine->start(false);
    bindMic(0, kFastMic);
    bindMic(1, kOldMic);
    bindMic(2, kNoEventMic);
    engine->setOutputDevice(0, kSpeaker);
    ASSERT_TRUE(waitFor([&] { return inputActive(0) && inputActive(1) && inputActive(2); }));
    ASSERT_TRUE(waitFor([&] { return engine->handOver.streams.outputs[0].active.load(); }));

    EXPECT_EQ(inputKind(0), kInputDrainedCapture);
    EXPECT_EQ(inputKind(1), kInputDrainedCapture);
    EXPECT_EQ(inputKind(2), kInputInlineCapture);
    EXPECT_TRUE(logHas("InitializeSharedAudioStream endpoint=" + kFastMic, "flags=0x00040000 period=144"));
    EXPECT_TRUE(logHas("Initialize endpoint=" + kOldMic + " shared flags=0x88040000", "duration=30000"));
    EXPECT_TRUE(logHas("Initialize endpoint=" + kNoEventMic + " shared flags=0x88000000", ""));
    EXPECT_EQ(devices().captureStreams().opens.load(), 3u);
    EXPECT_EQ(devices().renderStreams().opens.load(), 1u);
    EXPECT_EQ(devices().inputSlots().openFailedMask.load(), 0u);

    // Deselecting a channel retires its stream through the mix thread.
    ASSERT_EQ(engine->bindBusSource(1, "", false, -1, 0), 0);
    ASSERT_TRUE(waitFor([&] { return !inputActive(1) && devices().captureStreams().releases.load() == 1; }));

    engine.reset();  // the fixture checks that every record was destroyed exactly once
}

// Audio that the engine or a device reports lost on the way: a timer stall
// long enough to drop frames makes the inputs skip ahead, a device buffer that
// overflowed flags its next packet, a starved drift path starts afresh, the
// drain's ring skips or overwrites. On the manual clock none of it may happen.
uint64_t lostAudioReports(const AudioEngine& engine, const StreamState& s) {
    uint64_t n = engine.handOver.streams.resyncs.load() + s.mix.inlineCounters.discontinuities.load() +
                 s.mix.drift.starveResets;
    if (const CaptureDrain* drain = s.device.drain.get())
        n += drain->counters.discontinuities.load() + drain->counters.droppedFrames.load() +
             drain->clock.published.gaps.load() + drain->ring.readerSkippedSamples() +
             drain->ring.overwrittenSamples() + drain->counters.oversizedFrames.load();
    return n;
}

TEST_F(EngineStreams, TheToneArrivesInPendingWithoutStepsAndTheSteadyPassAllocatesNothing) {
    clock.emplace();
    startDrivenEngine();
    bindMic(0, kFastMic);
    bindMic(2, kNoEventMic);
    ASSERT_TRUE(adoptOnStillClock([&] { return offeredInput(0) && offeredInput(2); }));
    ASSERT_TRUE(engine->mix.channelInputs[0].stream && engine->mix.channelInputs[2].stream);

    struct Watch {
        uint32_t channel;
        float previous = 0.0f;
        bool started = false;
        uint64_t frames = 0;
        float worstStep = 0.0f;
        uint64_t lostBefore = 0;
    };
    Watch watches[] = {{0}, {2}};
    auto observe = [&](Watch& w) {
        const ChannelInput& in = engine->mix.channelInputs[w.channel];
        const PendingBuffer& pending = in.stream->mix.pending;
        const size_t ch = pending.channels();
        const size_t unread = size_t(pending.frames()) * ch;
        const size_t fresh = size_t(in.appendedFrames) * ch;
        ASSERT_LE(fresh, unread) << "the end of the pass kept every new frame";
        for (size_t i = unread - fresh; i < unread; i += ch) {
            if (w.started) w.worstStep = std::max(w.worstStep, std::fabs(pending.data()[i] - w.previous));
            w.previous = pending.data()[i];
            w.started = true;
        }
        w.frames += in.appendedFrames;
        EXPECT_LE(pending.frames(), kMaxBacklogFrames);
    };

    for (int pass = 0; pass < 50; ++pass) runPass();  // warm-up
    for (Watch& w : watches) w.lostBefore = lostAudioReports(*engine, *engine->mix.channelInputs[w.channel].stream);
    AllocAuditTarget audit;
    engine->mix.passAudit = &audit;
    constexpr uint32_t kPasses = 300;
    for (uint32_t pass = 0; pass < kPasses; ++pass) {
        runPass();
        for (Watch& w : watches) observe(w);
    }
    engine->mix.passAudit = nullptr;

    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_EQ(audit.scopes.load(), kPasses);
    for (const Watch& w : watches) {
        SCOPED_TRACE(w.channel);
        EXPECT_LT(w.worstStep, kToneStep);
        EXPECT_EQ(lostAudioReports(*engine, *engine->mix.channelInputs[w.channel].stream), w.lostBefore);
        // The device's periods do not line up with the passes: a period more or less.
        EXPECT_NEAR(double(w.frames), kPasses * 480.0, 480.0);
    }
    // The mic the mix thread reads itself has its packets' clock measured as a drain measures its own.
    for (const uint32_t channel : {0u, 2u}) {
        SCOPED_TRACE(channel);
        const CaptureClockHealth& measured = engine->published.health.captureClock[channel];
        EXPECT_GE(measured.packets.read(), kPasses / 2);
        EXPECT_EQ(measured.gaps.read() + measured.overlaps.read() + measured.discontinuityPackets.read(), 0u);
        ASSERT_GT(measured.time100ns.read(), 0u);
        const double rate = double(measured.positionFrames.read()) / (double(measured.time100ns.read()) * 1e-7);
        EXPECT_NEAR(rate, 48000.0, 48.0) << "the device's frames against the performance counter";
    }
}

TEST_F(EngineStreams, AMicClockThreeHundredPpmFastKeepsABoundedBacklogAndTheServoFindsTheError) {
    // The backlog starts near empty and the servo fills it to its 720-frame
    // target at its 3000 ppm limit (about four seconds); then the loop holds
    // it with a time constant under a second (gain 0.05 over twice the
    // target). One frame of backlog moves the readout by 35 ppm, and the
    // mic's periods falling between passes move the backlog by a period, so
    // the readout is averaged over eleven seconds of passes after five of
    // warm-up; its error is then well clear of 0 and of the limit. (A fast
    // clock stretches less input into each output frame: the readout is
    // negative.) The passes run in lockstep with the manual clock, so no
    // audio is lost and the servo converges once.
    clock.emplace();
    ASSERT_EQ(setEndpointClockError(kFastMic, 300.0), "");
    startDrivenEngine();
    engine->setOutputDevice(0, kSpeaker);
    bindMic(0, kFastMic);
    ASSERT_TRUE(adoptOnStillClock([&] { return offeredInput(0) && offeredOutput(0); }));
    ASSERT_TRUE(engine->mix.channelInputs[0].stream && engine->mix.outputStreams[0]);
    engine->setRoute(0, 0, true);
    RouteState& route = engine->mix.routeState.at(0, 0);
    const StreamState& s = *engine->mix.channelInputs[0].stream;

    // The route's send to the speakers reads the channel each pass.
    constexpr uint32_t kFillPasses = 200;       // two seconds before the backlog is judged
    constexpr uint32_t kWarmUpPasses = 500;     // five seconds before the readout is averaged
    constexpr uint32_t kAveragedPasses = 1100;  // eleven seconds of 10 ms passes
    const uint64_t lostBefore = lostAudioReports(*engine, s);
    uint32_t maxBacklog = 0;
    double ppmSum = 0.0;
    for (uint32_t pass = 0; pass < kWarmUpPasses + kAveragedPasses; ++pass) {
        runPass();
        if (pass >= kFillPasses) maxBacklog = std::max(maxBacklog, s.mix.pending.frames() - route.readPosition);
        if (pass >= kWarmUpPasses) ppmSum += engine->handOver.streams.driftPpm[0].load();
    }

    EXPECT_EQ(lostAudioReports(*engine, s), lostBefore) << "audio lost on the manual clock";
    EXPECT_LT(maxBacklog, 2000u);
    EXPECT_NEAR(ppmSum / kAveragedPasses, -300.0, 150.0) << "backlog max " << maxBacklog;
}

TEST_F(EngineStreams, AStreamUnpluggedWhileStreamingHealsInTheFirstPassAfterReplug) {
    std::atomic<bool> gateClosed{false};
    std::atomic<bool> held{false};
    StopsEngineFirst stop{engine};
    devices().duringPass = [&] {
        while (gateClosed.load()) {
            held.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    engine->start(false);
    bindMic(0, kFastMic);
    ASSERT_TRUE(waitFor([&] { return inputActive(0); }));

    // Unplug and re-plug while the device thread is held inside a pass.
    gateClosed.store(true);
    ASSERT_TRUE(waitFor([&] { return held.load(); }));
    ASSERT_EQ(setEndpointState(kFastMic, DEVICE_STATE_UNPLUGGED), "");
    ASSERT_TRUE(waitFor([&] { return engine->handOver.streams.lostInputs.load() == 1u; }));
    ASSERT_EQ(setEndpointState(kFastMic, DEVICE_STATE_ACTIVE), "");
    gateClosed.store(false);

    ASSERT_TRUE(waitFor([&] {
        // The heal's log and the failed bit follow the stream's return.
        return devices().inputSlots().heals.load() == 1 && inputActive(0) &&
               devices().inputSlots().healSnapshot(0).count == 1 && devices().inputSlots().openFailedMask.load() == 0u;
    }));
    const HealLog heal = devices().inputSlots().healSnapshot(0);
    EXPECT_EQ(heal.count, 1u);
    EXPECT_EQ(heal.codes[0], kEventHealStarted);
    EXPECT_EQ(healCodes(engine->published.health.events->captureHeal[0]), (std::vector<uint16_t>{37}));
    EXPECT_EQ(devices().inputSlots().openFailedMask.load(), 0u);
    EXPECT_EQ(devices().captureStreams().opens.load(), 2u);
    EXPECT_EQ(devices().captureStreams().releases.load(), 1u);
    EXPECT_TRUE(waitFor([&] { return engine->handOver.streams.lostInputs.load() == 0u; }));
    // The mix thread mirrors the heal into the health counters with its teardown time.
    EXPECT_TRUE(waitFor([&] { return engine->published.health.mix.heals.read() == 1; }));
    EXPECT_GT(engine->published.health.mix.healMaxUs.read(), 0u);
}

TEST_F(EngineStreams, AnEndpointGoneForLongerKeepsFailingWithTheFailedBitAndReturnsOnTheNextRetry) {
    std::atomic<uint64_t> now{0};
    devices().clockMs = [&] { return now.load(); };
    StopsEngineFirst stop{engine};
    engine->start(false);
    bindMic(1, kOldMic);
    ASSERT_TRUE(waitFor([&] { return inputActive(1); }));
    ASSERT_EQ(setEndpointState(kOldMic, DEVICE_STATE_UNPLUGGED), "");
    ASSERT_TRUE(waitFor([&] { return devices().inputSlots().openFailedMask.load() == 1u << 1; }));
    const HealLog heal = devices().inputSlots().healSnapshot(1);
    EXPECT_EQ(heal.count, 2u);
    EXPECT_EQ(heal.codes[0], kEventHealStarted);
    EXPECT_EQ(heal.codes[1], kEventHealFailed);
    EXPECT_EQ(healCodes(engine->published.health.events->captureHeal[1]), (std::vector<uint16_t>{37, 38}));
    EXPECT_FALSE(inputActive(1));

    ASSERT_EQ(setEndpointState(kOldMic, DEVICE_STATE_ACTIVE), "");
    waitDevicePasses(2);
    EXPECT_FALSE(inputActive(1)) << "the endpoint's return waits for the retry";
    now.store(1000);  // the ordinary retry, a second after the failure
    EXPECT_TRUE(waitFor([&] { return inputActive(1); }));
    waitDevicePasses(1);  // the pass that opened the stream notes its result after the stream shows active
    EXPECT_EQ(devices().inputSlots().openFailedMask.load(), 0u);
}

TEST_F(EngineStreams, AnExternalExclusiveHolderIsRetriedWithTheBackOffAndAHotPlugRetriesAtOnce) {
    std::atomic<uint64_t> now{0};
    devices().clockMs = [&] { return now.load(); };
    ExclusiveHold holder;
    StopsEngineFirst stop{engine};
    ASSERT_TRUE(holder.acquire(kOldMic));
    engine->start(false);
    bindMic(1, kOldMic);

    std::vector<uint64_t> attempts;
    uint64_t seen = 0;
    for (uint64_t t = 0; t <= 47000; t += 500) {
        now.store(t);
        waitDevicePasses(2);
        const uint64_t tried = devices().captureStreams().attempts.load();
        if (tried != seen) {
            seen = tried;
            attempts.push_back(t);
            EXPECT_EQ(devices().inputSlots().openExclusiveMask.load(), 1u << 1) << t;
            EXPECT_EQ(devices().inputSlots().openFailedMask.load(), 1u << 1) << t;
        }
    }
    EXPECT_EQ(attempts, (std::vector<uint64_t>{0, 1000, 6000, 16000, 46000}));
    EXPECT_FALSE(inputActive(1));

    holder.release();
    engine->handOver.hotplugGeneration.fetch_add(1);
    EXPECT_TRUE(waitFor([&] { return inputActive(1); }));
    waitDevicePasses(1);  // the pass that opened the stream notes its result after the stream shows active
    EXPECT_EQ(now.load(), 47000u);  // no back-off time went by
    EXPECT_EQ(devices().inputSlots().openExclusiveMask.load(), 0u);
    EXPECT_EQ(devices().inputSlots().openFailedMask.load(), 0u);
}

TEST_F(EngineStreams, AThrowingOpenerAndAFaultInAPassAreContainedAndTheThreadGoesOn) {
    std::atomic<int> opens{0};
    devices().captureStreams().beforeOpen = [&](int) {
        if (opens.fetch_add(1) == 0) throw std::runtime_error("probe exploded");
    };
    std::atomic<int> passFaults{0};
    devices().duringPass = [&] {
        if (passFaults.fetch_add(1) < 2) throw std::runtime_error("reconcile tripped");
    };
    std::atomic<uint64_t> now{0};
    devices().clockMs = [&] { return now.load(); };
    StopsEngineFirst stop{engine};
    testing::internal::CaptureStderr();
    engine->start(false);
    bindMic(0, kFastMic);
    ASSERT_TRUE(waitFor([&] { return devices().inputSlots().openFailedMask.load() == 1u; }));
    EXPECT_EQ(devices().inputSlots().openError(0), "probe exploded");
    {
        // The throw is the open's whole log, published where the open's lines are read.
        auto log = std::make_unique<EngineEventLog<24>>();
        EXPECT_EQ(publishedCodes(engine->published.health.events->captureOpen[0], *log),
                  (std::vector<uint16_t>{kEventOpenThrew}));
        EXPECT_STREQ(log->records[0].text1, "probe exploded");
    }
    now.store(1000);  // the ordinary retry
    // The mix thread adopts the stream as soon as it is offered; the device
    // thread clears the failed bit right after.
    EXPECT_TRUE(waitFor([&] { return inputActive(0) && devices().inputSlots().openFailedMask.load() == 0u; }));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(devices().containedFaults.load(), 2u);
    EXPECT_NE(err.find("[AudioEngine] device thread: reconcile tripped escaped a pass - contained (1 this session);"
                       " the thread goes on\n"),
              std::string::npos);
    EXPECT_NE(err.find("contained (2 this session)"), std::string::npos);
    EXPECT_EQ(devices().inputSlots().openFailedMask.load(), 0u);
}

}  // namespace

namespace {

TEST_F(EngineStreams, AnInvalidatedRenderStreamIsReopenedAndADeselectedOutputReleased) {
    engine->start(false);
    engine->setOutputDevice(0, kSpeaker);
    engine->setOutputDevice(8, kSpeaker);  // a bus: nothing to open
    ASSERT_TRUE(waitFor([&] { return engine->handOver.streams.outputs[0].active.load(); }));
    RenderStreamState* first = devices().renderStreams().stream(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->device.bufferFrames, first->output.bufferFrames);
    EXPECT_DOUBLE_EQ(first->output.targetFill, first->device.bufferFrames * 0.45);

    // What the output pass flags when the device reports it is gone.
    first->output.deviceInvalidated.store(true);
    ASSERT_TRUE(waitFor([&] {
        // The heal's log follows the stream's return.
        return devices().outputSlots().heals.load() == 1 && devices().renderStreams().opens.load() == 2 &&
               engine->handOver.streams.outputs[0].active.load() && devices().outputSlots().healSnapshot(0).count == 1;
    }));
    EXPECT_EQ(devices().outputSlots().healSnapshot(0).count, 1u);
    EXPECT_EQ(devices().outputSlots().healSnapshot(0).codes[0], kEventHealStarted);
    EXPECT_EQ(healCodes(engine->published.health.events->renderHeal[0]), (std::vector<uint16_t>{37}));
    EXPECT_EQ(devices().renderStreams().releases.load(), 1u);

    engine->setOutputDevice(0, "");
    EXPECT_TRUE(waitFor([&] {
        return !engine->handOver.streams.outputs[0].active.load() && devices().renderStreams().releases.load() == 2;
    }));
    EXPECT_EQ(devices().renderStreams().opens.load(), 2u);
}

}  // namespace

namespace {

TEST_F(EngineStreams, OpenAndCloseLogsArePublishedAndAReleasedStreamsCountsReachTheChannelTotals) {
    engine->start(false);
    bindMic(0, kFastMic);
    bindMic(1, kOldMic);
    bindMic(2, kNoEventMic);
    bindMic(4, "{0.0.1.00000000}.{nowhere}");
    engine->setOutputDevice(0, kSpeaker);
    ASSERT_TRUE(waitFor([&] { return inputActive(0) && inputActive(1) && inputActive(2); }));
    ASSERT_TRUE(waitFor([&] { return engine->handOver.streams.outputs[0].active.load(); }));
    ASSERT_TRUE(waitFor([&] { return devices().inputSlots().openFailedMask.load() == 1u << 4; }));

    EngineEventStore& events = *engine->published.health.events;
    auto open = std::make_unique<EngineEventLog<24>>();
    EXPECT_EQ(publishedCodes(events.captureOpen[0], *open), (std::vector<uint16_t>{18, 21, 24, 25, 26}));
    EXPECT_EQ((std::vector<uint64_t>{open->records[2].args + 7, open->records[2].args + 10}),
              (std::vector<uint64_t>{48000, 32, 2}));  // the low-latency mix format
    EXPECT_EQ(publishedCodes(events.captureOpen[1], *open), (std::vector<uint16_t>{18, 22, 24, 25, 26}));
    EXPECT_STREQ(open->records[2].text1, "autoconvertpcm");
    EXPECT_EQ(open->records[2].args[5], 2u);  // converted to stereo
    EXPECT_EQ((std::vector<uint64_t>{open->records[2].args + 7, open->records[2].args + 10}),
              (std::vector<uint64_t>{44100, 16, 1}));  // what the endpoint mixes in
    // Polled, and enlarged to hold a pass and a period.
    EXPECT_EQ(publishedCodes(events.captureOpen[2], *open), (std::vector<uint16_t>{18, 22, 34, 24}));
    EXPECT_EQ(open->records[2].args[0], 480u);
    EXPECT_EQ(open->records[2].args[3], open->records[3].args[3]);
    EXPECT_EQ(publishedCodes(events.captureOpen[4], *open), (std::vector<uint16_t>{2}));
    EXPECT_STREQ(open->records[0].text1, "GetDevice");
    EXPECT_EQ(publishedCodes(events.renderOpen[0], *open), (std::vector<uint16_t>{18, 30, 32, 33}));
    EXPECT_EQ(open->records[1].args[0], 0u);  // shared because exclusive output is not asked for
    EXPECT_EQ((std::vector<uint64_t>{open->records[2].args + 6, open->records[2].args + 9}),
              (std::vector<uint64_t>{48000, 32, 2}));
    EXPECT_EQ(events.captureOpen[3].version.load(), 0u);  // nothing opened there

    // Channel 1 delivers, then is deselected: its counts reach the channel's totals.
    StreamState* oldMic = devices().captureStreams().stream(1);
    ASSERT_NE(oldMic, nullptr);
    ASSERT_TRUE(waitFor([&] { return oldMic->device.drain->clock.published.positionAdvance.load() > 0; }));
    ASSERT_EQ(engine->bindBusSource(1, "", false, -1, 0), 0);
    ASSERT_TRUE(waitFor([&] { return devices().captureStreams().releases.load() == 1; }));
    const CaptureCounterTotals& totals = engine->handOver.streams.inputTotals[1];
    EXPECT_TRUE(waitFor([&] { return totals[kReleasedPackets].read() > 0; }));
    EXPECT_GT(totals[kReleasedAppendedSamples].read(), 0u);
    EXPECT_GT(totals[kReleasedPositionAdvance].read(), 0u);
    EXPECT_EQ(engine->handOver.streams.inputTotals[0][kReleasedPackets].read(), 0u);  // a live stream is not folded
    EngineEventLog<4> close{};
    const std::vector<uint16_t> closed = publishedCodes(events.captureClose[1], close);
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back(), 36);
    if (closed.size() == 2) {
        EXPECT_EQ(closed[0], 35);  // a busy machine made the drain thread drop frames
        EXPECT_EQ(close.records[0].args[0], totals[kReleasedDroppedFrames].read());
    }

    engine->setOutputDevice(0, "");
    ASSERT_TRUE(waitFor([&] { return devices().renderStreams().releases.load() == 1; }));
    EXPECT_EQ(publishedCodes(events.renderClose[0], close), (std::vector<uint16_t>{36}));
}

}  // namespace

}  // namespace engine_streams_test
