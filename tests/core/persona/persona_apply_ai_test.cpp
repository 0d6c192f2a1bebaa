// AI voice requests applied on an engine whose converters are scripted and
// fast: the same voice renamed, a resident retarget, a parked voice taken
// back, the park limit, and a build that fails with nothing to fall back on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/console_line.h"
#include "engine/persona/persona_probe_settings.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_rvc_stream.h"

namespace persona_apply_ai_test {

namespace {

PersonaConfig aiVoice(const std::string& generator, const std::string& voiceId = "v") {
    PersonaConfig c;
    c.genOnnx = generator;
    c.voiceId = voiceId;
    c.speakerId = 7;
    c.blockMs = 60.0;
    return c;
}

class PersonaApplyAiTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        clearRealTimeVerdicts();
        overridePersonaProbeSettings(&noProbe);
        previousMaker = RvcStream::replaceMaker([this](const RvcStreamConfig& config) {
            builds.fetch_add(1);
            if (failBuilds.load()) throw std::runtime_error(failure(config));
            return std::unique_ptr<RvcStream>(new ScriptedRvcStream({10.0}));
        });
        e = newEngine();
    }
    void TearDown() override {
        e->persona.parkedStages.clear();
        e->retireStageDetached(e->detachLiveStage(0));
        e->waitForRetiredStages();
        e.reset();
        RvcStream::replaceMaker(previousMaker);
        overridePersonaProbeSettings(nullptr);
        clearRealTimeVerdicts();
        EngineSimTest::TearDown();
    }
    void apply(int ch) {
        PersonaRequestSlot slot;
        {
            std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
            slot = e->persona.slots[size_t(ch)];
        }
        e->personaApplyTarget(ch, slot.generation, slot.enabled, slot.config);
        std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
        e->persona.appliedGeneration[size_t(ch)] = slot.generation;
    }
    void enable(int ch, const PersonaConfig& c) {
        e->requestPersona(ch, c);
        apply(ch);
    }
    std::string liveVoice(int ch) {
        char buffer[64] = {};
        double blockMs = 0.0;
        uint32_t backend = 0;
        return e->personaLiveVoice(ch, buffer, sizeof buffer, blockMs, backend) ? buffer : "<none>";
    }
    // The console lines of the engine itself, without the check's own.
    static std::string engineLines(const std::string& text) {
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            if (line.rfind("[rvc] ", 0) != 0) kept += line;
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return kept;
    }

    // A builder's failure names the file it could not load as the real ones
    // do: repeated as a console line may repeat a client's text.
    static std::string failure(const RvcStreamConfig& config) {
        return config.genOnnx.size() > 100 ? "cannot open " + echoed(config.genOnnx) : "the generator did not load";
    }

    ScriptedCheckClock clock;
    PersonaProbeSettings noProbe;
    std::atomic<int> builds{0};
    std::atomic<bool> failBuilds{false};
    RvcStream::Maker previousMaker;
    SimEngine e;
};

}  // namespace

TEST_F(PersonaApplyAiTest, AVoiceIsGatedBuiltBehindAndSwappedInThenRenamedInPlace) {
    OutputCapture capture;
    enable(0, aiVoice("a.onnx", "first"));
    EXPECT_EQ(capture.out(),
              "[rvc] real-time check: median 10.0 ms, worst 10.0 ms, 2nd worst 10.0 ms over 8 blocks against a 60.0 "
              "ms deadline (0.17x) -> REAL TIME\n"
              "[AudioEngine] Persona ENABLED on ch0 (built behind, swapped) [pool 0]\n");
    EXPECT_EQ(liveVoice(0), "first");

    enable(0, aiVoice("a.onnx", "renamed"));
    EXPECT_EQ(engineLines(capture.out()).find("renamed"), std::string::npos);
    EXPECT_EQ(liveVoice(0), "renamed");
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(e->persona.stageSwapCount[0].load(), 1u);
}

TEST_F(PersonaApplyAiTest, ANewSpeakerRetargetsTheLiveStageWithoutABuild) {
    enable(0, aiVoice("a.onnx"));
    PersonaStage* live = e->persona.liveStage[0].load();
    OutputCapture capture;
    PersonaConfig other = aiVoice("a.onnx");
    other.speakerId = 9;
    enable(0, other);
    EXPECT_EQ(capture.out(), "[AudioEngine] Persona RETARGETED on ch0 (resident, sid 9)\n");
    EXPECT_EQ(e->persona.liveStage[0].load(), live);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(e->persona.personaRetargets.load(), 1u);
    EXPECT_EQ(e->persona.personaPendingMask.load(), 0u);
}

TEST_F(PersonaApplyAiTest, ADisabledVoiceIsParkedAndTakenBackOnItsNextEnable) {
    enable(0, aiVoice("a.onnx"));
    e->disablePersona(0);
    apply(0);
    ASSERT_EQ(e->persona.parkedStages.size(), 1u);
    OutputCapture capture;
    enable(0, aiVoice("a.onnx"));
    EXPECT_EQ(engineLines(capture.out()), "[AudioEngine] Persona ENABLED on ch0 (parked publish) [pool 0]\n");
    EXPECT_EQ(builds.load(), 1);
}

TEST_F(PersonaApplyAiTest, AtMostThreeVoicesStayParkedAndTheOldestGoesFirst) {
    for (const char* g : {"a.onnx", "b.onnx", "c.onnx", "d.onnx", "e.onnx"}) enable(0, aiVoice(g));
    std::vector<std::string> parked;
    for (const ParkedStage& p : e->persona.parkedStages) parked.push_back(p.config.genOnnx);
    EXPECT_EQ(parked, (std::vector<std::string>{"b.onnx", "c.onnx", "d.onnx"}));
    EXPECT_EQ(builds.load(), 5);
}

TEST_F(PersonaApplyAiTest, ABuildThatFailsWithNoPoolAndNothingParkedGivesUpAfterOneAttempt) {
    enable(0, aiVoice("a.onnx"));
    failBuilds.store(true);
    OutputCapture capture;
    enable(0, aiVoice("b.onnx"));
    EXPECT_EQ(capture.err(),
              "[AudioEngine] Persona ch0 build failed: the generator did not load\n"
              "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
    EXPECT_EQ(e->persona.personaFailedMask.load(), 1u);
    EXPECT_EQ(liveVoice(0), "v") << "the voice that was live keeps playing";
}

TEST_F(PersonaApplyAiTest, ABuildThatFailsEvictsTheOldestParkedVoiceAndTriesOnce) {
    enable(0, aiVoice("a.onnx"));
    enable(0, aiVoice("b.onnx"));
    ASSERT_EQ(e->persona.parkedStages.size(), 1u);
    failBuilds.store(true);
    OutputCapture capture;
    enable(0, aiVoice("c.onnx"));
    EXPECT_EQ(capture.err(),
              "[AudioEngine] Persona ch0 build failed: the generator did not load\n"
              "[AudioEngine] persona build failed \u2014 evicting a pooled stage (VRAM) and retrying\n"
              "[AudioEngine] Persona ch0 build failed: the generator did not load\n"
              "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
    EXPECT_TRUE(e->persona.parkedStages.empty());
}

TEST_F(PersonaApplyAiTest, AFailedBuildRepeatsItsReasonOnOneBoundedLine) {
    failBuilds.store(true);
    const std::string huge = "/" + std::string(20u << 20, 'a') + "\n[AudioEngine] FATAL: forged";
    OutputCapture capture;
    enable(0, aiVoice(huge));
    EXPECT_EQ(capture.err(), "[AudioEngine] Persona ch0 build failed: cannot open /" + std::string(kEchoLimit - 1, 'a') +
                                 "...[cut, 20971549 bytes]\n"
                                 "[AudioEngine] Persona ch0 \u2014 recovery exhausted, surfacing failure\n");
}

}  // namespace persona_apply_ai_test
