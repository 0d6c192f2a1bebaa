// The delay: where echoes land (ms, tempo, held maximum), the exact dry path
// at Mix 0, ping-pong and width routing, time changes and a bounded loop.
#include "engine/dsp/modulation/delay_node.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"
#include "tests/dsp/modulation/signals.h"

namespace delay_node_test {

using namespace modulation_test;

namespace {
// The node takes its rate from both the field and prepare(), so the two are given the same value.
std::unique_ptr<DelayNode> preparedDelay() {
    auto node = std::make_unique<DelayNode>(7);
    node->sampleRate = kRate;
    node->prepare(kRate);
    return node;
}

struct Setting {
    int index;
    float value;
};

// Feedback 0 and Mix 100 leave a single, fully wet echo. They are applied first so that a test's
// own settings can override them.
std::unique_ptr<DelayNode> delayWith(std::initializer_list<Setting> settings) {
    auto node = preparedDelay();
    node->setParameter(DelayNode::kFeedback, 0.0f);
    node->setParameter(DelayNode::kMix, 100.0f);
    for (const Setting& s : settings) node->setParameter(s.index, s.value);
    return node;
}

// The echo with every setting held from the first frame, one frame at a time
// as the node's arithmetic is written for a single frame: what the node's
// staged, vector and pipelined forms must give bit for bit.
struct HeldEcho {
    // All of these are fixed by the constructor: d is the delay in frames, fb the loop gain, p the
    // ping-pong switch as 0 or 1, w the width as a fraction, aL and aH the filter coefficients.
    float d, fb, p, w, dry, wet, aL, aH, attack, release;
    bool lowOn, highOn;
    ModDelayLine lines[2];
    // The levels follow the input, the wet signal and the feedback, in that order, which db()
    // shares.
    float low[2] = {}, high[2] = {}, levels[3] = {};

    HeldEcho(float ms, float feedbackPercent, float mixPercent, float lowHz, float highHz, float pingPong,
             float widthPercent) {
        using namespace modulation;
        const float rate = float(kRate);
        // At 48 kHz, 350 ms gives 16800 frames. The upper limit is 96002, just over two seconds,
        // and the lines below are sized 96006 to hold it.
        d = std::clamp(rate * ms / 1000.0f, 1.0f, std::ceil(2.0f * rate) + 2.0f);
        // The factor keeps the loop gain at 0.95 or less, so even 100 percent feedback decays.
        fb = feedbackPercent / 100.0f * 0.95f;
        p = pingPong > 0.5f ? 1.0f : 0.0f;
        w = widthPercent / 100.0f;
        const float mix = mixPercent / 100.0f;
        // Equal-power mix: the squares of the two gains add up to 1, and at Mix 0 they are exactly
        // 1 and 0.
        dry = std::cos(mix * kPi / 2.0f), wet = std::sin(mix * kPi / 2.0f);
        // Settings of 20 Hz and 20000 Hz fall outside these thresholds and switch the filters off,
        // which several tests rely on for unfiltered echoes.
        lowOn = lowHz > 20.5f, highOn = highHz < 19990.0f;
        aL = lowOn ? 1.0f - std::exp(-kTwoPi * lowHz / rate) : 0.0f;
        aH = highOn ? 1.0f - std::exp(-kTwoPi * highHz / rate) : 0.0f;
        attack = onePoleCoefficient(0.002f, kRate), release = onePoleCoefficient(0.045f, kRate);
        for (ModDelayLine& line : lines) line.resize(int(std::ceil(2.0f * rate)) + 6);
    }

    // The low cut subtracts a one-pole low-pass from the signal, and the high cut then smooths the
    // result. The order matters because the second filter's state is built from the first one's
    // output.
    float cut(float f, int ch) {
        low[ch] += (f - low[ch]) * aL;
        if (lowOn) f -= low[ch];
        high[ch] += (f - high[ch]) * aH;
        return highOn ? high[ch] : f;
    }

    // Rising levels use the fast attack and falling ones the slow release. The tiny offset keeps
    // the level from sinking into denormals during silence.
    void follow(float& level, float v) { level += (v - level) * (v > level ? attack : release) + 1e-20f; }

    void frame(float* x) {
        const float xL = x[0], xR = x[1];
        // Both lines are read before this frame is written, so a delay of d frames is heard d + 1
        // frames after its input.
        const float yL = readDelayLine(lines[0], d), yR = readDelayLine(lines[1], d);
        // With p at 1 each channel filters the other line's output, so echoes cross over; with p
        // at 0 each keeps its own.
        const float fL = cut(yL + (yR - yL) * p, 0), fR = cut(yR + (yL - yR) * p, 1);
        // The 1e-20 terms are part of the sequence being matched bit for bit. The right channel
        // adds its own later, at the write and at the level, so they can't be merged.
        const float gL = modulation::saturate(fb * fL) + 1e-20f, gR = modulation::saturate(fb * fR);
        // In ping-pong the left line takes the average of both inputs and the right line takes
        // feedback alone, which makes the first echo come out on the left.
        lines[0].write(xL + ((xL + xR) * 0.5f - xL) * p + gL);
        lines[1].write((1.0f - p) * xR + gR + 1e-20f);
        const float mid = (yL + yR) * 0.5f;
        // At width 0 both sides collapse to the same mid value, so they are identical to the bit.
        const float wetL = mid + (yL - mid) * w, wetR = mid + (yR - mid) * w;
        x[0] = xL * dry + wetL * wet;
        x[1] = xR * dry + wetR * wet;
        follow(levels[0], std::max(std::fabs(xL), std::fabs(xR)));
        follow(levels[1], std::max(std::fabs(wetL), std::fabs(wetR)));
        follow(levels[2], std::max(std::fabs(gL), std::fabs(gR) + 1e-20f));
    }

    // The floor stops the logarithm at -180 dB when a level is zero.
    float db(int i) const { return 20.0f * std::log10(std::max(levels[i], 1e-9f)); }
};
}  // namespace

TEST(DelayNode, TheFirstEchoLandsOneSampleAfterTheTimeAskedFor) {
    const struct {
        const char* name;
        std::initializer_list<Setting> settings;
        int echo;
    } cases[] = {
        {"350 ms", {}, 16801},
        {"1 ms", {{DelayNode::kTime, 1.0f}}, 49},
        {"sync 120 BPM, division 8", {{DelayNode::kSync, 1.0f}}, 12001},
        {"sync 90 BPM, a triplet quarter", {{DelayNode::kSync, 1.0f}, {DelayNode::kBpm, 90.0f}, {DelayNode::kDivision, 7.0f}},
         21334},
        {"sync 30 BPM, four beats, held", {{DelayNode::kSync, 1.0f}, {DelayNode::kBpm, 30.0f}, {DelayNode::kDivision, 0.0f}},
         96003},
    };
    // The expected frames are the delay plus one. A triplet quarter at 90 BPM is 444.4 ms or
    // 21333.3 frames, hence 21334; its echo falls between two frames, which is why the silence
    // check starts two frames after it. Four beats at 30 BPM would be 384000 frames but are held
    // at 96002.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = delayWith(c.settings);
        std::vector<float> x = impulse(100000, 2, 0);
        runBlocks(*node, x, 2);
        EXPECT_EQ(loudestFrame(x, 2, 0, 1), c.echo);
        EXPECT_EQ(loudestFrame(x, 2, 1, 1), c.echo);
        // Feedback 0: one echo, then nothing.
        for (int i = c.echo + 2; i < 100000; ++i) ASSERT_LT(std::fabs(x[size_t(i) * 2]), 1e-6f) << i;
    }
}

TEST(DelayNode, MixZeroIsBitExact) {
    auto node = preparedDelay();
    node->setParameter(DelayNode::kMix, 0.0f);
    // Full feedback keeps the delay loop loud, so any wet signal leaking through would show. The
    // comparison starts at the first frame, so Mix must be in force at once.
    node->setParameter(DelayNode::kFeedback, 100.0f);
    const std::vector<float> in = noise(kRate, 2, 0.9f);
    std::vector<float> out = in;
    runBlocks(*node, out, 2);
    EXPECT_EQ(out, in);
}

TEST(DelayNode, PingPongAlternatesTheEchoesOfALeftSource) {
    auto node = delayWith({{DelayNode::kFeedback, 60.0f}, {DelayNode::kPingPong, 1.0f}, {DelayNode::kTime, 100.0f},
                           {DelayNode::kLowCut, 20.0f}, {DelayNode::kHighCut, 20000.0f}});
    std::vector<float> x(size_t(kRate) * 2, 0.0f);
    x[0] = 1.0f;
    runBlocks(*node, x, 2);
    // 100 ms is 4800 frames, plus one. By the model's arithmetic the four echoes are about 0.5,
    // 0.28, 0.16 and 0.09, well over the 0.01 limit.
    const int period = 4801;
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const size_t at = size_t(n) * period * 2;
        const bool left = n % 2 == 1;
        EXPECT_GT(std::fabs(x[at + (left ? 0 : 1)]), 0.01f);
        EXPECT_LT(std::fabs(x[at + (left ? 1 : 0)]), 1e-6f);
    }
}

TEST(DelayNode, WidthZeroGivesBothChannelsTheSameWetSignal) {
    auto node = delayWith({{DelayNode::kWidth, 0.0f}, {DelayNode::kFeedback, 50.0f}});
    std::vector<float> x = noise(kRate, 2, 0.5f);
    // At the default 350 ms, output frame 24000 still hears input frame 7199, so the second half
    // compares real echoes and not silence.
    for (int i = kRate / 2; i < kRate; ++i) x[size_t(i) * 2] = x[size_t(i) * 2 + 1] = 0.0f;  // dry gone, echoes left
    runBlocks(*node, x, 2);
    for (int i = kRate / 2 + 100; i < kRate; ++i) ASSERT_EQ(x[size_t(i) * 2], x[size_t(i) * 2 + 1]) << i;
}

TEST(DelayNode, CrossfadeModeMovesStraightToTheNewTimeWhileGlideBends) {
    auto echoAfterChange = [](float mode) {
        auto node = delayWith({{DelayNode::kTime, 100.0f}, {DelayNode::kTimeMode, mode}});
        // Ten silent blocks let the node settle at 100 ms before the time changes.
        std::vector<float> warm(size_t(kBlock) * 2 * 10, 0.0f);
        runBlocks(*node, warm, 2);
        node->setParameter(DelayNode::kTime, 400.0f);
        // 40 ms after the change: the crossfade (30 ms) is over, the glide (90 ms) is not.
        std::vector<float> x = impulse(kRate, 2, 1920);
        runBlocks(*node, x, 2);
        // The search starts one frame after the impulse, and the result is the distance from the
        // impulse to its echo.
        return loudestFrame(x, 2, 0, 1921) - 1920;
    };
    EXPECT_EQ(echoAfterChange(1.0f), 19201);
    // The glide is still closing in on 400 ms when the echo is read.
    const int glided = echoAfterChange(0.0f);
    EXPECT_GT(glided, 4801);
    // A finished glide would give 19201, so the margin of 50 frames shows that the time was still
    // moving.
    EXPECT_LT(glided, 19201 - 50);
}

TEST(DelayNode, FullFeedbackStaysBoundedAndTelemetryFollowsTheLevels) {
    auto node = preparedDelay();
    node->setParameter(DelayNode::kFeedback, 100.0f);
    node->setParameter(DelayNode::kTime, 20.0f);
    // Three seconds at 20 ms go round the loop about 150 times, enough for runaway feedback to
    // show.
    std::vector<float> x = noise(kRate * 3, 2, 1.0f);
    runBlocks(*node, x, 2);
    // Input within 1 plus feedback under 1 keeps the lines below 2, so the equal-power mix stays
    // under about 2.24 and the limit of 4 leaves room.
    for (float v : x) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 4.0f) << v;
    NodeTelemetry t;
    ASSERT_TRUE(node->snapshotTelemetry(t));
    EXPECT_EQ(t.type, 13);
    EXPECT_GT(t.delayDryDb, -3.0f);
    EXPECT_GT(t.delayWetDb, -20.0f);
    EXPECT_GT(t.delayFeedbackDb, -20.0f);
    EXPECT_LE(t.delayFeedbackDb, 0.0f);  // tanh keeps each feedback sample under 1
}

TEST(DelayNode, FedBackEchoesKeepTheirSpacingAtTimesAroundABlockStage) {
    // Times shorter and longer than the stretch the node processes in one
    // pass: each recirculation must hear the previous echo, never a sample
    // written in the same pass, so echo k lands at k x (d + 1) on both sides.
    for (const float samples : {48.0f, 66.0f, 96.0f, 480.0f}) {
        SCOPED_TRACE(samples);
        auto node = delayWith({{DelayNode::kTime, samples * 1000.0f / float(kRate)},
                               {DelayNode::kFeedback, 50.0f},
                               {DelayNode::kLowCut, 20.0f},
                               {DelayNode::kHighCut, 20000.0f}});
        std::vector<float> x = impulse(4000, 2, 0);
        runBlocks(*node, x, 2);
        const int spacing = int(samples) + 1;
        for (int k = 1; k <= 4; ++k)
            for (int ch = 0; ch < 2; ++ch) {
                // Each echo is weaker than the one before, so the search has to start after the
                // previous echo. At 48 samples the second search starts at frame 50 and must find
                // 98.
                EXPECT_EQ(loudestFrame(x, 2, ch, (k - 1) * spacing + 1), k * spacing) << "echo " << k;
                EXPECT_GT(std::fabs(x[size_t(k * spacing) * 2 + size_t(ch)]), 0.01f) << "echo " << k;
            }
    }
}

TEST(DelayNode, HeldSettingsGiveTheSingleFrameArithmeticBitForBit) {
    const struct {
        const char* name;
        float ms, feedback, mix, lowHz, highHz, pingPong, width;
        int channels, block;
    } cases[] = {
        {"defaults", 350.0f, 35.0f, 30.0f, 120.0f, 8000.0f, 0.0f, 100.0f, 2, 480},
        {"ping-pong, narrow, odd blocks", 350.0f, 60.0f, 70.0f, 300.0f, 3000.0f, 1.0f, 30.0f, 2, 97},
        {"cuts off, full feedback", 40.0f, 100.0f, 100.0f, 20.0f, 20000.0f, 0.0f, 100.0f, 2, 333},
        {"only the low cut, single frames", 20.0f, 80.0f, 50.0f, 500.0f, 20000.0f, 0.0f, 60.0f, 2, 1},
        {"shorter than a stage", 1.0f, 50.0f, 50.0f, 120.0f, 8000.0f, 1.0f, 100.0f, 2, 480},
        {"four channels", 350.0f, 35.0f, 30.0f, 120.0f, 8000.0f, 0.0f, 100.0f, 4, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = preparedDelay();
        const Setting settings[] = {{DelayNode::kTime, c.ms},     {DelayNode::kFeedback, c.feedback},
                                    {DelayNode::kMix, c.mix},     {DelayNode::kLowCut, c.lowHz},
                                    {DelayNode::kHighCut, c.highHz}, {DelayNode::kPingPong, c.pingPong},
                                    {DelayNode::kWidth, c.width}};
        for (const Setting& s : settings) node->setParameter(s.index, s.value);
        // The model takes the same seven values in the same order as the settings above; anything
        // not listed stays at the node's default and has no counterpart in the model.
        HeldEcho model(c.ms, c.feedback, c.mix, c.lowHz, c.highHz, c.pingPong, c.width);
        // Loud noise, then silence for the tail to decay through.
        std::vector<float> x = noise(kRate, c.channels, 0.9f);
        std::fill(x.begin() + x.size() / 2, x.end(), 0.0f);
        std::vector<float> expected = x;
        runBlocks(*node, x, c.channels, c.block);
        // The model changes just the first two samples of a frame. In the four-channel case the
        // others keep their input values, so the node must pass those channels through untouched.
        for (size_t i = 0; i < expected.size(); i += size_t(c.channels)) model.frame(&expected[i]);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], expected[i]) << "sample " << i;
        NodeTelemetry t;
        node->snapshotTelemetry(t);
        // The node's followers take their step in another order, which only
        // rounds differently: 1e-3 dB is a relative 1.2e-4 of the level.
        EXPECT_NEAR(t.delayDryDb, model.db(0), 1e-3f);
        EXPECT_NEAR(t.delayWetDb, model.db(1), 1e-3f);
        EXPECT_NEAR(t.delayFeedbackDb, model.db(2), 1e-3f);
    }
}

}  // namespace delay_node_test
