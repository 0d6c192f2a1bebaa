/*
 * Builds voice stages and runs them on the test's own thread, mostly in DSP mode, where the audio
 * passes through a chain of nodes and no input ring is used. The chain comes from a voice id or
 * from the config itself, and an id that names no voice gives a stage that exists but is not
 * ready. The other tests cover which settings are refused, that processing does not allocate, and
 * how a failure reaches the masks attached to a stage.
 */
#include "engine/persona/persona_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/base/alloc_audit.h"
#include "tests/support/output_capture.h"

namespace persona_stage_test {

namespace {

PersonaConfig dspVoice(const std::string& id) {
    PersonaConfig c;
    c.dspMode = true;
    c.dspVoiceId = id;
    return c;
}

PersonaStageHandle build(const PersonaConfig& c) { return PersonaStage::create(c, 48000, true, nullptr, 0, nullptr); }

// The right channel is the left times -0.5, so the two differ in every nonzero sample but do not
// cancel: their mean is a quarter of the left. A stage that left the channels apart would fail the
// comparison of left and right.
std::vector<float> stereoSine(int frames, float level) {
    std::vector<float> v(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const float s = level * std::sin(2.0f * 3.14159265f * 220.0f * float(i) / 48000.0f);
        v[size_t(i) * 2] = s;
        v[size_t(i) * 2 + 1] = -0.5f * s;
    }
    return v;
}

}  // namespace

TEST(PersonaStage, ACatalogVoiceBuildsItsChainAndRunsItOnTheMono) {
    PersonaStageHandle stage = build(dspVoice("robot"));
    ASSERT_TRUE(stage);
    EXPECT_TRUE(stage->isReady());
    EXPECT_FALSE(stage->isAiStage());
    EXPECT_GT(stage->chainNodeCount(), 0u);
    EXPECT_EQ(stage->inputRingCapacity(), 0u);
    std::vector<float> block = stereoSine(480, 0.5f);
    stage->process(block.data(), 480, 2);
    float energy = 0.0f;
    for (int i = 0; i < 480; ++i) {
        // The input channels were unequal, so equal outputs show that one mono result was written
        // to both. The energy sum rules out that they agree only because both are silent.
        EXPECT_EQ(block[size_t(i) * 2], block[size_t(i) * 2 + 1]) << "frame " << i;
        energy += std::fabs(block[size_t(i) * 2]);
    }
    EXPECT_GT(energy, 0.0f);

    // Zero frames is a valid call and must leave the buffer alone, even though it holds a full
    // stereo frame.
    std::vector<float> untouched = {0.25f, 0.5f};
    stage->process(untouched.data(), 0, 2);
    EXPECT_EQ(untouched, (std::vector<float>{0.25f, 0.5f}));
}

TEST(PersonaStage, AVoiceIdThatNamesNoVoiceBuildsAStageThatIsNotReady) {
    // An unknown id neither throws nor gives a null handle, so a caller has to ask isReady. The
    // near misses show that the id is matched whole: a missing letter or a trailing space is
    // enough to miss.
    for (const char* id : {"", "no-such-voice", "robo", "robot "}) {
        PersonaStageHandle stage = build(dspVoice(id));
        ASSERT_TRUE(stage) << id;
        EXPECT_FALSE(stage->isReady()) << id;
    }
}

TEST(PersonaStage, AnInlineChainWinsOverTheVoiceId) {
    PersonaConfig c = dspVoice("robot");
    c.hasChain = true;
    c.chain.nodes.push_back(ChainNode{1, {}, {}});
    PersonaStageHandle stage = build(c);
    // The single node counted is the one pushed above, so the catalog chain is neither used nor
    // appended to.
    EXPECT_EQ(stage->chainNodeCount(), 1u);
}

TEST(PersonaStage, TheBlockLengthIsCheckedOnlyForAnAiStage) {
    struct Case {
        double blockMs;
        const char* text;
    };
    const Case refused[] = {
        {4.9, "[PersonaStage] REFUSED: blockMs 4.9 is not a block an AI stage can run (at least one whole 10 ms frame, "
              "at most 970 ms); nothing was built"},
        {970.5, "[PersonaStage] REFUSED: blockMs 970.5 is not a block an AI stage can run (at least one whole 10 ms "
                "frame, at most 970 ms); nothing was built"},
        {std::nan(""), "[PersonaStage] REFUSED: blockMs nan is not a block an AI stage can run (at least one whole 10 "
                       "ms frame, at most 970 ms); nothing was built"},
    };
    // The limits are 5 and 970 ms, so 4.9 and 970.5 fall just outside. NaN compares false with
    // both limits, so it has to be refused as well and not slip through. The whole message is
    // compared, including how the number is printed.
    for (const Case& c : refused) {
        PersonaConfig ai;
        ai.blockMs = c.blockMs;
        try {
            build(ai);
            ADD_FAILURE() << c.blockMs << " was built";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        // The same length on a DSP stage must build.
        PersonaConfig dsp = dspVoice("robot");
        dsp.blockMs = c.blockMs;
        EXPECT_TRUE(build(dsp)) << c.blockMs;
    }
}

TEST(PersonaStage, ControlValuesMustBeFinite) {
    PersonaStageHandle stage = build(dspVoice("robot"));
    OutputCapture capture;
    EXPECT_FALSE(stage->setControl(0, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(stage->setControl(1, std::numeric_limits<float>::infinity()));
    // The return value reports whether the number was acceptable, not whether such a control
    // exists.
    EXPECT_TRUE(stage->setControl(99, 0.5f));  // no such control: ignored
    EXPECT_TRUE(stage->setControl(0, 0.5f));
    EXPECT_EQ(countOf(capture.out(), "[PersonaStage] REFUSED: control 0 was given a value that is not a finite "
                                     "number; it kept the one it had\n"),
              1u);
    EXPECT_EQ(countOf(capture.out(), "[PersonaStage] REFUSED: control 1 was given"), 1u);
}

TEST(PersonaStage, ALiveDspStageNeitherAllocatesNorFreesOnTheMixThread) {
    PersonaStageHandle stage = build(dspVoice("void"));
    ASSERT_TRUE(stage->isReady());
    std::vector<float> block = stereoSine(480, 0.5f);
    // Called before the audit begins, so only the work process does to take up the new value is
    // measured.
    stage->setControl(0, 0.7f);  // a control change lands inside the audited passes
    AllocAuditTarget audit;
    for (int pass = 0; pass < 200; ++pass) {
        // One scope for each pass. The scope count checked below proves that all 200 passes were
        // audited, since zero events alone would also come from an audit that never ran.
        AllocAuditScope scope(&audit);
        stage->process(block.data(), 480, 2);
    }
    EXPECT_EQ(audit.events.load(), 0u);
    EXPECT_EQ(audit.scopes.load(), 200u);
}

TEST(PersonaStage, MasksAttachedToAFailedStageGetTheFailedBit) {
    // markFailed is not open to the test, so a derived stage exposes it. That allows a failure
    // without a converter or a worker.
    struct FailingStage : PersonaStage {
        FailingStage() : PersonaStage(48000, false) {}
        void fail() { markFailed(); }
    };
    FailingStage stage;
    std::atomic<uint32_t> failed{0}, ready{0};
    stage.attachMasks(&failed, &ready, 1u << 4);
    EXPECT_EQ(ready.load(), 1u << 4);
    EXPECT_EQ(failed.load(), 0u);
    stage.fail();
    EXPECT_EQ(failed.load(), 1u << 4);
    std::atomic<uint32_t> failed2{0}, ready2{0};
    stage.attachMasks(&failed2, &ready2, 1u << 1);
    // The failure came before these masks were attached, so attaching has to pass on the present
    // state as well as later changes. The bit is the newly given one, 1 << 1, not the earlier 1 <<
    // 4.
    EXPECT_EQ(failed2.load(), 1u << 1);
    // Detached, the stage reports nowhere.
    failed2.store(0);
    stage.attachMasks(nullptr, nullptr, 0);
    // The mask was cleared first, so a stage that still held the old pointer would show up here as
    // a 2.
    stage.fail();
    EXPECT_EQ(failed2.load(), 0u);
}

}  // namespace persona_stage_test
