// The output stage: the soft clipper's exact curve, the mute ramp's length
// and shape, and a bus that runs the stage inside real mix passes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "engine/core/mix/mix_thread.h"
#include "tests/core/mix_passes_on_test_thread.h"
#include "engine/core/outputs/output_stage.h"
#include "tests/core/engine_sim_fixture.h"

namespace output_stage_test {

namespace {

// Feeds known signals through the output gain and soft clipper and compares samples and
// statistics, first on bare blocks and then on a bus inside real mix passes. The block tests work
// out the gain a pass should end on, hand start and end gain to applyOutputGainAndClip, and carry
// the end over as the next start. The sine used for the clipper has its right channel inverted, so
// both polarities are covered in one block. The bus test reads the same counters from the engine's
// mix records.
std::vector<float> stereoSine(float amplitude, uint32_t frames) {
    std::vector<float> block(2 * frames);
    for (uint32_t i = 0; i < frames; ++i) {
        const float s = amplitude * float(std::sin(2.0 * M_PI * 997.0 * i / 48000.0));
        block[2 * i] = s;
        block[2 * i + 1] = -s;
    }
    return block;
}

TEST(OutputStage, FullScaleSinePeaksAtTheClipperCeilingAndQuieterPassesUnchanged) {
    struct Case {
        float amplitude;
        bool expectUnchanged;
    };
    // 0.5011872 is -6 dBFS and 0.70794 lies just under -3 dBFS (0.70795), so the last case pins
    // where the curve begins: up to there samples must come out bit for bit.
    for (const Case c : {Case{1.0f, false}, Case{0.5011872f, true}, Case{0.70794f, true}}) {
        SCOPED_TRACE(c.amplitude);
        const auto input = stereoSine(c.amplitude, 480);
        auto block = input;
        OutputStageStats stats;
        // Gain starts and ends at 1, so no ramp runs and a changed sample can only come from the
        // clipper. That is also why the input can be used to count samples over the threshold.
        applyOutputGainAndClip(block.data(), 480, 1.0f, 1.0f, 1.0f, passRamp(480), stats);
        uint32_t above = 0;
        float peak = 0.0f;
        for (size_t i = 0; i < block.size(); ++i) {
            peak = std::max(peak, std::fabs(block[i]));
            if (std::fabs(input[i]) > kSoftClipThreshold) ++above;
            if (c.expectUnchanged) {
                EXPECT_EQ(block[i], input[i]) << i;
            }
            // signbit also tells 0.0 from -0.0, and the first frame holds exactly that pair.
            EXPECT_EQ(std::signbit(block[i]), std::signbit(input[i])) << i;
        }
        EXPECT_EQ(stats.samples, 960u);
        EXPECT_EQ(stats.limited, above);
        EXPECT_EQ(stats.passLimited, above);
        if (!c.expectUnchanged) {
            EXPECT_NEAR(peak, 0.9304f, 0.001f);
            EXPECT_GT(above, 0u);
            // The deepest gain is output over input; the sine peaks at about 1.0, so it equals the
            // output peak.
            EXPECT_NEAR(stats.passDeepestGain, 0.9304f, 0.001f);
            EXPECT_NEAR(stats.meter.peak, 0.9304f, 0.001f) << "the meter reads the clipped output";
        } else {
            EXPECT_EQ(stats.passDeepestGain, 1.0f);
        }
    }
}

TEST(OutputStage, ClipperIsMonotonicOddAndNeverExceedsFullScale) {
    float previous = 0.0f;
    for (float x = 0.0f; x <= 8.0f; x += 0.001f) {
        const float y = softClip(x);
        EXPECT_GE(y, previous) << x;
        EXPECT_LE(y, 1.0f) << x;
        EXPECT_EQ(softClip(-x), -y) << x;
        previous = y;
    }
}

// A constant signal through the stage while the mute ramp runs shows its
// shape: linear over exactly 240 samples, then flat at the target.
TEST(OutputStage, MuteRampFallsOver240SamplesAndShortPassesTakeProportionallyLonger) {
    struct Case {
        uint32_t passFrames;
        int passesToSilence;
        uint32_t audibleSamples;  // a short pass never reaches its own end value
    };
    // A 100-frame pass can move the gain by 100/240 at most: 1 to 0.583, to 0.167, to 0, hence
    // three passes. The third spreads 0.167 over its 100 samples and its last one is still above
    // zero, which makes 300 audible samples instead of 240.
    for (const Case c : {Case{480, 1, 240}, Case{240, 1, 240}, Case{100, 3, 300}}) {
        SCOPED_TRACE(c.passFrames);
        const PassRamp ramp = passRamp(c.passFrames);
        float gain = 1.0f;
        std::vector<float> heard;
        for (int pass = 0; pass < 4; ++pass) {
            std::vector<float> block(2 * c.passFrames, 0.5f);
            const float end = stepToward(gain, 0.0f, ramp);
            OutputStageStats stats;
            applyOutputGainAndClip(block.data(), c.passFrames, 1.0f, gain, end, ramp, stats);
            for (uint32_t k = 0; k < c.passFrames; ++k) {
                EXPECT_EQ(block[2 * k], block[2 * k + 1]);
                heard.push_back(block[2 * k]);
            }
            // The next pass must start at the gain this one ended on, or the signal would jump at
            // the seam.
            gain = end;
            if (pass + 1 == c.passesToSilence) {
                EXPECT_EQ(gain, 0.0f);
            }
            if (pass + 1 < c.passesToSilence) {
                EXPECT_GT(gain, 0.0f);
            }
        }
        // While a whole step is left, every sample steps down by 0.5/240 across
        // pass boundaries; the last short pass spreads what remains over it.
        uint32_t audible = 0;
        for (size_t i = 0; i < heard.size(); ++i) {
            if (heard[i] > 0.0f) ++audible;
            if (i > 0) {
                EXPECT_LE(heard[i], heard[i - 1]) << i;
            }
            // The check stops at 200 because the 100-frame case starts its flatter last pass
            // there, with steps of about 0.0008 instead of 0.0021.
            if (i > 0 && i < 200) {
                EXPECT_NEAR(heard[i - 1] - heard[i], 0.5f / 240.0f, 1e-6f) << i;
            }
        }
        EXPECT_EQ(audible, c.audibleSamples);
        EXPECT_NEAR(heard[0], 0.5f, 1e-6f);
        EXPECT_NEAR(heard[1], 0.5f - 0.5f / 240.0f, 1e-6f);
        EXPECT_EQ(heard.back(), 0.0f);
    }
}

class OutputStageBusTest : public EngineSimTest {};

TEST_F(OutputStageBusTest, BusRunsVolumeMuteAndClipInsideThePassWithoutAllocating) {
    auto e = newEngine();
    e->prepare(true);
    ASSERT_NE(e->mix.controlHandle, nullptr);
    MixThreadContext context;
    setUpMixThreadOnTestThread(e->mixRecords(), context);
    e->setRoute(0, 6, true);
    e->setTestOutputPattern(6, true);
    e->setOutputVolume(6, 4.0f);  // the pattern's rising ramp soon crosses -3 dBFS
    // Passes run on the test thread, each after 10 ms of real time, which is 480 frames at 48 kHz.
    const auto pacedPass = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runMixPass(e->mixRecords(), context, false);
    };
    for (int i = 0; i < 8; ++i) pacedPass();
    EXPECT_GT(e->mix.outputStage[6].samples, 0u);
    EXPECT_GT(e->mix.outputStage[6].limited, 0u);
    EXPECT_EQ(e->mix.outputStage[7].samples, 0u) << "an unrouted bus runs no stage";

    AllocAuditTarget audit;
    // The audit is attached after eight passes have run, so allocations made during those are not
    // counted. The mute ramp itself falls inside the audited passes.
    e->mix.passAudit = &audit;
    e->setOutputMute(6, true);
    for (int i = 0; i < 8; ++i) pacedPass();
    e->mix.passAudit = nullptr;
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_EQ(e->mix.outputAudibleGain[6], 0.0f);
    EXPECT_EQ(e->mix.outputAudibleGain[7], 1.0f);
    // Taken once the audible gain has reached 0, so samples limited during the fade are already
    // included and one more pass must add none.
    const uint64_t limitedWhileMuted = e->mix.outputStage[6].limited;
    pacedPass();
    EXPECT_EQ(e->mix.outputStage[6].limited, limitedWhileMuted) << "a muted bus has nothing left to limit";
    tearDownMixThread(e->mixRecords(), context);
}

}  // namespace

}  // namespace output_stage_test
