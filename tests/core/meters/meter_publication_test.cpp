// The engine's meters as the mix thread feeds, fills with silence, resets and publishes
// them, and as the level thread takes them.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/audio_engine.h"
#include "engine/core/meters/pass_meters.h"
#include "engine/devices/stream_state.h"
#include "tests/core/engine_sim_fixture.h"

namespace meter_publication_test {

namespace {
// start is the frame at which the sine picks up, so blocks made for successive passes join without
// a jump. At 997 Hz a 480-frame block holds 9.97 cycles, and restarting at zero would click on
// every pass.
std::vector<float> stereoSine(double freq, float amplitude, uint32_t frames, uint32_t start = 0) {
    std::vector<float> out(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i)
        out[2 * size_t(i)] = out[2 * size_t(i) + 1] =
            amplitude * float(std::sin(2.0 * M_PI * freq * double(start + i) / 48000.0));
    return out;
}

// One pass in which the given outputs' stages measure the block.
void busPass(AudioEngine& engine, std::initializer_list<uint32_t> outputs, const std::vector<float>& block) {
    const uint32_t frames = uint32_t(block.size() / 2);
    // Settling comes first, so it acts on what the previous pass left behind and not on the block
    // measured below.
    settlePassMeters(engine.mix, frames);
    for (uint32_t output : outputs) {
        // The meter takes a count of samples and measureOutputBlock one of frames; for the same
        // block the first is twice the second.
        accumulateMeter(engine.mix.outputStage[output].meter, block.data(), uint32_t(block.size()), 2, 1.0f);
        measureOutputBlock(engine.mixRecords(), output, block.data(), frames, engine.mix.outputStage[output]);
    }
}

using MeterPublicationTest = EngineSimTest;
}  // namespace

// The RMS window spans 300 ms, or 14400 frames, so the sine below fills it exactly and reads 10
// log10(1/2) = -3.01 dB. Reading clears the peak but leaves the RMS window as it is, which is why
// the later reads still find -3.01.
TEST(MeterWindowReads, SilenceSineAndCarryOver) {
    MeterWindow m;
    MeterReading r = readMeterWindow(m);
    EXPECT_EQ(r.peakDb, -150.0f);
    EXPECT_EQ(r.rmsDb, -150.0f);

    const std::vector<float> sine = stereoSine(1000.0, 1.0f, 14400);
    accumulateMeter(m, sine.data(), uint32_t(sine.size()), 2, 1.0f);
    r = readMeterWindow(m);
    EXPECT_NEAR(r.peakDb, 0.0f, 0.01f);
    EXPECT_NEAR(r.rmsDb, -3.01f, 0.05f);
    EXPECT_EQ(readMeterWindow(m).peakDb, -150.0f) << "a read clears the peak";

    // 14400 frames fed against a 480-frame pass: the surplus carries, so the
    // window is not filled with silence on top of it.
    settleMeterWindow(m, 480);
    // 14400 fed less the 480 this pass accounts for.
    EXPECT_EQ(m.framesThisPass, 13920u);
    EXPECT_NEAR(readMeterWindow(m).rmsDb, -3.01f, 0.05f);
    // A pass that fed nothing: the whole window drains to silence in 300 ms.
    m.framesThisPass = 0;
    // Thirty passes of 480 frames are the whole 14400-frame window. The carry had to be zeroed
    // first: 13920 frames would have covered 29 of these passes, leaving silence for only one.
    for (int pass = 0; pass < 30; ++pass) settleMeterWindow(m, 480);
    EXPECT_EQ(readMeterWindow(m).rmsDb, -150.0f);
}

// Each feed gives the frames in which the limiter was engaged, the frames in the block and the
// gain ratio. The lowest ratio since the last read becomes the gain reduction, while the duty
// builds up over a sliding minute that reads do not restart.
TEST(LimiterStatsReads, GainReductionAndDuty) {
    LimiterStats s;
    feedLimiterStats(s, 0, 960, 1.0f);
    LimiterReading r = readLimiterStats(s);
    EXPECT_EQ(r.gainReductionDb, 0.0f);
    EXPECT_EQ(r.dutyPct, 0.0f);

    feedLimiterStats(s, 96, 960, 0.5f);
    // The NaN ratio must not displace the 0.5 before it, yet its 960 frames still count towards
    // the duty.
    feedLimiterStats(s, 0, 960, std::nanf(""));
    r = readLimiterStats(s);
    EXPECT_NEAR(r.gainReductionDb, 6.02f, 0.01f);
    // 2880 is all three feeds, including the one before the first read, so the duty is 3.33 %.
    EXPECT_NEAR(r.dutyPct, 100.0f * 96.0f / 2880.0f, 1e-3f);
    EXPECT_EQ(readLimiterStats(s).gainReductionDb, 0.0f) << "the ratio restarts at each read";

    // A minute later the engaged second has rolled out of the window.
    for (int second = 0; second < 60; ++second) feedLimiterStats(s, 0, 96000, 1.0f);
    EXPECT_EQ(readLimiterStats(s).dutyPct, 0.0f);
}

// No test here starts the engine: the test thread plays both the mix thread, which feeds and
// publishes, and the level thread, which takes. Two passes are published before anything is taken,
// so a peak that merely followed the latest pass would read -20 dB instead of 0.
TEST_F(MeterPublicationTest, PeaksHoldUntilTakenAndRmsStays) {
    auto engine = newEngine();
    const std::vector<float> loud = stereoSine(1000.0, 1.0f, 480);
    const std::vector<float> soft = stereoSine(1000.0, 0.1f, 480);
    accumulateMeter(engine->mix.mixSide.strips[0].postFaderMeter, loud.data(), 960, 2, 1.0f);
    // The gain argument is part of what is measured: a full-scale sine at 0.5 peaks at -6.02 dB.
    accumulateMeter(engine->mix.mixSide.strips[0].preFaderMeter, loud.data(), 960, 2, 0.5f);
    publishMeters(engine->mix, engine->published);
    accumulateMeter(engine->mix.mixSide.strips[0].postFaderMeter, soft.data(), 960, 2, 1.0f);
    accumulateMeter(engine->mix.outputStage[7].meter, soft.data(), 960, 2, 1.0f);
    publishMeters(engine->mix, engine->published);

    MeterLevels first;
    engine->takeInputMeters(first);
    EXPECT_NEAR(first.inputPeakDb[0], 0.0f, 0.01f) << "the louder pass's peak is held";
    EXPECT_NEAR(first.inputPrePeakDb[0], -6.02f, 0.01f);
    EXPECT_NEAR(first.outputPeakDb[7], -20.0f, 0.01f);
    EXPECT_EQ(first.inputPeakDb[1], -150.0f);

    MeterLevels second;
    engine->takeInputMeters(second);
    // The first take put the held peaks back to the floor, and nothing has been published since.
    EXPECT_EQ(second.inputPeakDb[0], -150.0f);
    EXPECT_EQ(second.inputPrePeakDb[0], -150.0f);
    EXPECT_EQ(second.outputPeakDb[7], -150.0f);
    // Exact equality holds because taking leaves the RMS alone and no publication lies between the
    // two takes.
    EXPECT_EQ(second.inputRmsDb[0], first.inputRmsDb[0]);
    EXPECT_EQ(second.outputRmsDb[7], first.outputRmsDb[7]);
    EXPECT_GT(first.inputRmsDb[0], -150.0f);
}

// A ratio of 0.25 is 12.04 dB and 0.9 under 1 dB, so the later, smaller reduction must not
// overwrite the held one. The duty is the latest figure over both feeds: 100 of 2000 frames, 5 %.
TEST_F(MeterPublicationTest, LimiterGainReductionIsTakenOnceAndDutyStays) {
    auto engine = newEngine();
    feedLimiterStats(engine->mix.meters->limiter[2], 100, 1000, 0.25f);
    publishMeters(engine->mix, engine->published);
    feedLimiterStats(engine->mix.meters->limiter[2], 0, 1000, 0.9f);
    publishMeters(engine->mix, engine->published);
    LimiterLevels first, second;
    engine->takeMeterCounters(first);
    engine->takeMeterCounters(second);
    EXPECT_NEAR(first.gainReductionDb[2], 12.04f, 0.01f) << "the larger reduction is kept until taken";
    EXPECT_EQ(second.gainReductionDb[2], 0.0f);
    EXPECT_NEAR(first.dutyPct[2], 5.0f, 1e-3f);
    EXPECT_EQ(second.dutyPct[2], first.dutyPct[2]);
}

TEST_F(MeterPublicationTest, ABusyMeterMutexCostsOnePublicationAndCountsIt) {
    auto engine = newEngine();
    const std::vector<float> loud = stereoSine(1000.0, 1.0f, 480);
    accumulateMeter(engine->mix.mixSide.strips[3].postFaderMeter, loud.data(), 960, 2, 1.0f);
    {
        std::lock_guard<std::mutex> held(engine->published.meterMutex);
        // Publishing runs on a second thread because a thread may not try to lock a std::mutex it
        // already holds. Joining inside the scope makes the attempt meet a held lock; if
        // publishMeters waited for the lock instead of giving up, this join would never return.
        std::thread([&] { publishMeters(engine->mix, engine->published); }).join();
    }
    EXPECT_EQ(engine->mix.meters->publishMisses.read(), 1u);
    MeterLevels levels;
    engine->takeInputMeters(levels);
    // The failed attempt published nothing, and it must not have cleared the meter either, or the
    // peak would be lost to the next pass.
    EXPECT_EQ(levels.inputPeakDb[3], -150.0f);
    publishMeters(engine->mix, engine->published);
    engine->takeInputMeters(levels);
    EXPECT_NEAR(levels.inputPeakDb[3], 0.0f, 0.01f) << "the next pass publishes what was kept";
}

TEST_F(MeterPublicationTest, A997HzSineOnABusReadsItsLoudness) {
    auto engine = newEngine();
    // 300 passes of 480 frames are 3 s, just enough for short-term to be full.
    for (uint32_t pass = 0; pass < 300; ++pass) busPass(*engine, {8}, stereoSine(997.0, 0.5f, 480, pass * 480));
    OutputLevelsReading reading;
    engine->readOutputMeters(reading);
    EXPECT_NEAR(reading.outputs[8].shortTermLufs, -6.0f, 0.1f);
    EXPECT_TRUE(reading.outputs[8].shortFull);
    EXPECT_EQ(reading.outputs[9].shortTermLufs, -200.0f) << "an output that never saw audio";
    float momentary[12];
    // Fills one value per output, so the array needs room for all 12.
    engine->readMomentaryLoudness(momentary);
    EXPECT_NEAR(momentary[8], -6.0f, 0.1f);
}

TEST_F(MeterPublicationTest, AnOutputWithoutAudioStillAdvancesByThePassLength) {
    auto engine = newEngine();
    // 4800 frames are one loudness block. No output was measured beforehand, so each gets a full
    // block of silence, and its limiter statistics move on by the same time.
    settleOutputMeasures(engine->mix, 4800);
    for (uint32_t o = 0; o < 12; ++o) {
        EXPECT_EQ(engine->mix.meters->output[o].shortCount, 1u) << o;
        EXPECT_EQ(engine->mix.meters->limiter[o].framesInSecond, 4800u) << o;
    }
    // Output 6 keeps a voice balance and so advances its paired blocks too.
    EXPECT_EQ(engine->mix.meters->paired[6].count, 1u);
    EXPECT_EQ(engine->mix.meters->paired[5].count, 0u) << "hardware outputs keep no balance";
    // A fed output is not filled a second time.
    const std::vector<float> tone = stereoSine(997.0, 0.5f, 4800);
    measureOutputBlock(engine->mixRecords(), 6, tone.data(), 4800, engine->mix.outputStage[6]);
    // Output 6 has just been measured for these 4800 frames and gets no more; 7 was not, and is
    // filled with silence. Both end at 2 blocks, so the outputs stay in step in time.
    settleOutputMeasures(engine->mix, 4800);
    EXPECT_EQ(engine->mix.meters->output[6].shortCount, 2u);
    EXPECT_EQ(engine->mix.meters->output[7].shortCount, 2u);
    settleOutputMeasures(engine->mix, 0);
    EXPECT_EQ(engine->mix.meters->output[7].shortCount, 2u) << "nothing for a pass of no frames";
}

// A reset has two steps: resetLoudness only asks for it, and applyLoudnessResets on the mix side
// carries it out. From the request on, readers must see the gated values as absent, although the
// old blocks are still there until the reset is applied.
TEST_F(MeterPublicationTest, ResetShowsNoHalfStateAndTouchesOnlyItsOutput) {
    auto engine = newEngine();
    for (uint32_t pass = 0; pass < 400; ++pass)
        busPass(*engine, {3, 4}, stereoSine(997.0, 0.5f, 480, pass * 480));
    OutputLevelsReading before;
    engine->readOutputMeters(before);
    ASSERT_NEAR(before.outputs[3].integratedLufs, -6.0f, 0.1f);

    engine->resetLoudness(3);
    OutputLevelsReading requested;
    engine->readOutputMeters(requested);
    const OutputLoudnessReading& r3 = requested.outputs[3];
    EXPECT_EQ(r3.rollingLufs, -200.0f);
    EXPECT_EQ(r3.integratedLufs, -200.0f);
    EXPECT_EQ(r3.noiseFloorDb, -150.0f);
    EXPECT_EQ(r3.rollingSeconds, 0);
    EXPECT_FALSE(requested.paired[3].valid);
    // Short-term is left out of the reset, and no pass has run in between, so the value is
    // identical.
    EXPECT_EQ(r3.shortTermLufs, before.outputs[3].shortTermLufs) << "short-term goes on";
    EXPECT_EQ(requested.outputs[4].integratedLufs, before.outputs[4].integratedLufs);

    // An odd version word (a reset under way) hides the same values.
    applyLoudnessResets(engine->mix, engine->settings);
    // Stands in for a writer caught halfway: adding one makes output 4's version odd, and readers
    // must then hide its gated values although its data is untouched.
    engine->mix.meters->resetVersion[4].fetch_add(1);
    OutputLevelsReading during;
    engine->readOutputMeters(during);
    EXPECT_EQ(during.outputs[4].integratedLufs, -200.0f);
    // Makes the version even again. Left odd, output 4 would go on reading as absent and the check
    // for -6 below would fail.
    engine->mix.meters->resetVersion[4].fetch_add(1);

    OutputLevelsReading applied;
    engine->readOutputMeters(applied);
    EXPECT_EQ(applied.outputs[3].integratedLufs, -200.0f) << "restarted: nothing measured since";
    EXPECT_EQ(applied.outputs[3].rollingLufs, -200.0f);
    EXPECT_EQ(applied.outputs[3].shortTermLufs, before.outputs[3].shortTermLufs);
    EXPECT_NEAR(applied.outputs[4].integratedLufs, -6.0f, 0.1f);
    float momentary[12];
    engine->readMomentaryLoudness(momentary);
    EXPECT_NEAR(momentary[3], -6.0f, 0.1f) << "momentary is not reset";

    // 40 passes are 0.4 s, the four blocks of one gate window and so the shortest run that can
    // give an integrated value again.
    for (uint32_t pass = 0; pass < 40; ++pass) busPass(*engine, {3}, stereoSine(997.0, 0.5f, 480, pass * 480));
    engine->readOutputMeters(applied);
    EXPECT_NEAR(applied.outputs[3].integratedLufs, -6.0f, 0.1f);
    EXPECT_NEAR(applied.outputs[3].rollingLufs, -6.0f, 0.1f);
}

TEST_F(MeterPublicationTest, TheMeterStepsAllocateNothing) {
    auto engine = newEngine();
    // Routes channel 0 to every output, so that the route sends measured below belong to routes
    // that are switched on.
    for (uint32_t o = 0; o < 12; ++o) engine->setRoute(0, o, true);
    StreamState stream;
    stream.mix.openPending(2, 1440);
    engine->mix.channelInputs[0].stream = &stream;
    // Built before the audited scope opens, so this vector's own memory is not counted against the
    // meters.
    const std::vector<float> block = stereoSine(997.0, 0.5f, 1440);
    AllocAuditTarget audit;
    {
        AllocAuditScope scope(&audit);
        // 20 passes of 1440 frames are 0.6 s, or six loudness blocks, so the work done when a
        // block or a gate window completes is audited too and not just the adding up of samples.
        for (int pass = 0; pass < 20; ++pass) {
            settlePassMeters(engine->mix, 1440);
            settleChannelMeters(engine->mix, 1440);
            for (uint32_t o = 0; o < 12; ++o) {
                measureOutputBlock(engine->mixRecords(), o, block.data(), 1440, engine->mix.outputStage[o]);
                measureRouteSend(engine->mixRecords(), 0, o, block.data(), 1440);
            }
            measureBusBalance(engine->mix, 6, block.data(), block.data(), 1440);
            applyLoudnessResets(engine->mix, engine->settings);
            publishMeters(engine->mix, engine->published);
            settleRouteMeters(engine->mix, 1440);
            advanceWithheldFrames(engine->mix, 960);
        }
    }
    // The stream is a local declared after the engine and so is destroyed before it; the engine
    // must not be left pointing at it.
    engine->mix.channelInputs[0].stream = nullptr;
    EXPECT_EQ(audit.events.load(), 0u);
    // Shows that the audit was really entered, without which zero events would prove nothing.
    EXPECT_EQ(audit.scopes.load(), 1u);
}

TEST_F(MeterPublicationTest, TelemetryCopiesReplaceTheCallersVectorButNotTheEnginesOwn) {
    auto engine = newEngine();
    engine->published.publishedTelemetry.resize(2);
    engine->published.publishedTelemetry[0].channel = 3;
    engine->published.publishedTelemetry[1].channel = 5;
    // Longer than the published list on purpose: the copy must shrink it to 2 and leave no stale
    // slots at the end.
    std::vector<NodeTelemetrySlot> mine(4);
    engine->copyNodeTelemetry(mine);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[1].channel, 5u);
    // Here source and target are the same vector. Clearing the target before copying would wipe
    // the published slots, so both must survive.
    engine->copyNodeTelemetry(engine->published.publishedTelemetry);
    ASSERT_EQ(engine->published.publishedTelemetry.size(), 2u);
    EXPECT_EQ(engine->published.publishedTelemetry[0].channel, 3u);
}

}  // namespace meter_publication_test
