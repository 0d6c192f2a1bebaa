// The voice gate: thresholds by sensitivity, opening on two voiced frames with
// a 200 ms hold, the release after it, whole frames into the ring, audio
// passed as it came when RNNoise is missing, and a reset's state hand-over.
#include "engine/persona/voice_gate.h"

#include <gtest/gtest.h>
#include <rnnoise.h>

#include <cmath>
#include <vector>

#include "engine/persona/persona_ring.h"
#include "tests/dsp/dynamics/voice_signals.h"

namespace voice_gate_test {

namespace {

constexpr int kFrame = VoiceGateState::kFrame;

// One frame of constant `level` judged with voice probability p and gated;
// answers the frame's last gated sample.
float frameWith(VoiceGateState& g, float p, float level = 1.0f) {
    for (float& x : g.dryFrame) x = level;
    g.judgeFrame(p);
    g.gateFrame();
    return g.dryFrame[kFrame - 1];
}

}  // namespace

TEST(VoiceGate, SensitivityPicksTheThresholdsAndIsClampedToZeroToTwo) {
    struct Case {
        int sensitivity;
        float open, close;
    } cases[] = {{-1, 0.35f, 0.20f}, {0, 0.35f, 0.20f}, {1, 0.55f, 0.30f}, {2, 0.75f, 0.45f}, {5, 0.75f, 0.45f}};
    for (const Case& c : cases) {
        VoiceGateState g;
        g.init(48000, c.sensitivity);
        EXPECT_EQ(g.openThreshold, c.open) << c.sensitivity;
        EXPECT_EQ(g.closeThreshold, c.close) << c.sensitivity;
        EXPECT_TRUE(g.active);
        EXPECT_EQ(g.holdLong, 9600);
        EXPECT_EQ(g.holdShort, 1440);
        EXPECT_FLOAT_EQ(g.attack, float(1.0 - std::exp(-1.0 / 96.0)));
        EXPECT_FLOAT_EQ(g.release, float(1.0 - std::exp(-1.0 / 2880.0)));
        EXPECT_FALSE(g.open);
        EXPECT_EQ(g.gain, 0.0f);
    }
}

TEST(VoiceGate, TwoVoicedFramesOpenItAndTheHoldKeepsItOpenFor200Ms) {
    VoiceGateState g;
    g.init(48000, 1);
    EXPECT_GT(frameWith(g, 0.6f), 0.9f);  // one voiced frame: the gain rises for the short hold...
    EXPECT_FALSE(g.open);                   // ...but the gate does not open
    EXPECT_EQ(g.hold, 1440 - kFrame);
    frameWith(g, 0.6f);
    EXPECT_TRUE(g.open);
    EXPECT_EQ(g.hold, 9600 - kFrame);
    // 200 ms after that frame's start the gain is still full: 19 more frames.
    for (int f = 0; f < 19; ++f) {
        EXPECT_NEAR(frameWith(g, 0.0f), 1.0f, 1e-5f) << f;
        EXPECT_EQ(g.open, f < 18) << f;  // marked closed at the end of the frame whose hold ran out
    }
    EXPECT_EQ(g.hold, 0);
    // Then the 60 ms release: after 2880 samples the gain is down to about 1/e.
    for (int f = 0; f < 6; ++f) frameWith(g, 0.0f);
    EXPECT_NEAR(g.gain, std::exp(-1.0f), 0.01f);
    EXPECT_FALSE(g.open);
}

TEST(VoiceGate, BetweenTheThresholdsAnOpenGateHoldsOnAndAClosedOneStaysShut) {
    VoiceGateState g;
    g.init(48000, 1);
    frameWith(g, 0.6f);
    frameWith(g, 0.6f);
    for (int f = 0; f < 40; ++f) frameWith(g, 0.4f);  // 400 ms between 0.30 and 0.55
    EXPECT_TRUE(g.open);
    EXPECT_EQ(g.hold, 9600 - kFrame);
    EXPECT_EQ(g.voicedRun, 0);

    VoiceGateState closed;
    closed.init(48000, 1);
    for (int f = 0; f < 5; ++f) EXPECT_EQ(frameWith(closed, 0.4f), 0.0f);
    EXPECT_FALSE(closed.open);
    // A lone voiced frame between unvoiced ones never opens it.
    for (int f = 0; f < 5; ++f) {
        frameWith(closed, 0.9f);
        frameWith(closed, 0.1f);
        EXPECT_FALSE(closed.open);
    }
}

TEST(VoiceGate, AudioReachesTheRingInWholeFramesOnly) {
    VoiceGateState g;
    g.init(48000, 1);
    PersonaRing ring(131072);
    std::vector<float> block(479, 0.0f);
    EXPECT_EQ(g.run(block.data(), 479, ring), 0u);
    EXPECT_EQ(ring.fill(), 0u);
    EXPECT_EQ(g.framePos, 479);
    EXPECT_EQ(g.run(block.data(), 1, ring), 0u);
    EXPECT_EQ(ring.fill(), 480u);
    EXPECT_EQ(g.framePos, 0);
    // A full ring drops whole frames and says how many samples.
    PersonaRing tiny(256);
    std::vector<float> two(960, 0.0f);
    EXPECT_EQ(g.run(two.data(), 960, tiny), 960u - 256u);
}

TEST(VoiceGate, WithoutRnnoiseTheBlockPassesUnchanged) {
    VoiceGateState g;  // never initialised: inactive
    PersonaRing ring(1024);
    std::vector<float> block = {0.5f, -0.25f, 20.0f, 0.125f};
    EXPECT_EQ(g.run(block.data(), 4, ring), 0u);
    std::vector<float> out(4);
    ASSERT_EQ(ring.read(out.data(), 4), 4u);
    EXPECT_EQ(out, block);
}

TEST(VoiceGate, AVoiceOpensItAndPassesAsItCameWhileSilenceStaysShut) {
    VoiceGateState g;
    g.init(48000, 1);
    PersonaRing ring(131072);
    const std::vector<float> voice = dynamics_test::voicedSyllables(48000, 0.5f);
    g.run(voice.data(), int(voice.size()), ring);
    std::vector<float> out(voice.size());
    ASSERT_EQ(ring.read(out.data(), out.size()), voice.size());
    size_t passed = 0;  // samples through at full gain, as they came
    for (size_t i = 0; i < out.size(); ++i)
        if (voice[i] != 0.0f && std::fabs(out[i] - voice[i]) <= 1e-5f * std::fabs(voice[i])) ++passed;
    EXPECT_GT(passed, voice.size() / 4) << "open at the end: " << g.open;

    VoiceGateState quiet;
    quiet.init(48000, 1);
    std::vector<float> silence(48000, 0.0f);
    quiet.run(silence.data(), 48000, ring);
    std::vector<float> shut(48000, 1.0f);
    ring.read(shut.data(), shut.size());
    EXPECT_EQ(shut, silence);
    EXPECT_FALSE(quiet.open);
}

TEST(VoiceGate, AResetsFreshStateIsTakenOnceAndAFailedOneLeavesTheGateOpenToAll) {
    VoiceGateState g;
    g.init(48000, 1);
    frameWith(g, 0.9f);
    frameWith(g, 0.9f);
    ASSERT_TRUE(g.open);
    DenoiseState* before = g.rnnoise;
    g.offerFresh(rnnoise_create(nullptr));
    g.offerFresh(rnnoise_create(nullptr));  // a newer reset: the first offer is disposed of unused
    ASSERT_TRUE(g.takeOffer());
    EXPECT_NE(g.rnnoise, before);
    EXPECT_TRUE(g.active);
    EXPECT_FALSE(g.open);
    EXPECT_EQ(g.gain, 0.0f);
    EXPECT_EQ(g.hold, 0);
    EXPECT_EQ(g.voicedRun, 0);
    // Until the worker disposes of the old state, the next hand-over waits.
    g.offerFresh(nullptr);
    EXPECT_FALSE(g.takeOffer());
    g.freeSetAside();
    ASSERT_TRUE(g.takeOffer());
    EXPECT_FALSE(g.active);
    EXPECT_EQ(g.rnnoise, nullptr);
    // Nothing offered: the envelope restarts and the state stays.
    g.freeSetAside();
    EXPECT_TRUE(g.takeOffer());
    EXPECT_FALSE(g.active);
}

}  // namespace voice_gate_test
