// The voice build worker's maintenance: a conversion worker that dies is
// recovered at most three times a minute, one that stops making progress is
// declared wedged after eight passes, and a stage leaving its channel no
// longer touches the channel's masks.
#include "engine/core/persona/voice_build_worker.h"

#include <gtest/gtest.h>

#include "tests/core/engine_sim_fixture.h"
#include "tests/core/persona/persona_stage_double.h"
#include "tests/support/output_capture.h"

namespace voice_build_worker_test {

namespace {

// Puts stage doubles live on a simulated engine, makes them die or stall, runs maintenance passes
// by hand and checks the masks, counters and log lines that follow. Time comes from a variable
// that the fixture plugs into the worker's local state, so a minute's window passes without
// waiting. Passes within a test share one engine and one local state, so a result can depend on
// the passes before it.
int64_t fakeNow = 0;
int64_t readFakeNow() { return fakeNow; }

class VoiceBuildWorkerTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        e = newEngine();
        local.nowNs = readFakeNow;
        // The variable is global and outlives a test, so each one sets its own starting time.
        fakeNow = 1'000'000'000;
        PersonaConfig config;
        config.dspMode = true;
        e->requestPersona(2, config);  // an enabled slot, so recoveries re-request it
    }
    void TearDown() override {
        // Destroys the engine while the base fixture is still set up; left to the member's
        // destructor, it would go only after the base teardown.
        e.reset();
        EngineSimTest::TearDown();
    }
    // The engine takes ownership and the stage it replaces is retired. The returned pointer is
    // only borrowed, so use it before maintenance takes the stage off the channel.
    PersonaStageDouble* goLive(int ch) {
        auto stage = std::make_unique<PersonaStageDouble>();
        PersonaStageDouble* raw = stage.get();
        e->retireStageDetached(e->swapInStage(ch, std::move(stage)));
        return raw;
    }
    // Two reads that differ show that the slot was requested again in between.
    uint64_t slotGeneration(int ch) {
        std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
        return e->persona.slots[size_t(ch)].generation;
    }

    SimEngine e;
    VoiceWorkerLocal local;
};

}  // namespace

TEST_F(VoiceBuildWorkerTest, FourDeathsInAMinuteRecoverThreeTimesThenSurfaceTheFailure) {
    OutputCapture capture;
    const uint32_t recoveriesBefore = e->persona.personaRecoveries.load();
    for (int death = 0; death < 4; ++death) {
        goLive(2)->die();
        EXPECT_EQ(e->persona.stageFaultMask.load(), 1u << 2);
        const uint64_t generation = slotGeneration(2);
        // The passes run at 11, 21, 31 and 41 s on the fake clock, all within one minute.
        fakeNow += 10'000'000'000;  // 10 s apart
        runPersonaMaintenance(*e, local);
        // The fourth death is cleaned up like the others: its fault bit clears and the stage
        // leaves the channel. Only the new request is withheld.
        EXPECT_EQ(e->persona.stageFaultMask.load(), 0u);
        EXPECT_EQ(e->persona.liveStage[2].load(), nullptr);
        EXPECT_EQ(slotGeneration(2) != generation, death < 3) << "death " << death;
    }
    e->waitForRetiredStages();
    const std::string err = capture.err();
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(countOf(err, "[AudioEngine] Persona ch2 worker died \u2014 auto-recovering (" + std::to_string(k) +
                                   "/3 this minute)\n"),
                  1u);
    EXPECT_EQ(countOf(err, "[AudioEngine] Persona ch2 died repeatedly \u2014 surfacing failure\n"), 1u);
    EXPECT_EQ(e->persona.personaRecoveries.load() - recoveriesBefore, 3u);
    // One more than the engine-wide count, because the death that was surfaced counts here too.
    EXPECT_EQ(e->persona.channelRecoveries[2].load(), 4u);
    EXPECT_EQ(e->persona.personaFailedMask.load(), 1u << 2);
    EXPECT_TRUE(e->persona.personaPendingMask.load() & (1u << 2));
}

TEST_F(VoiceBuildWorkerTest, ADeathOutsideTheMinuteWindowIsRecoveredAgain) {
    OutputCapture capture;
    const int64_t start = fakeNow;
    // At 61 s the first death has left the window, so only those at 20 s and 40 s still count
    // against the limit.
    const int64_t deaths[] = {start, start + 20'000'000'000, start + 40'000'000'000, start + 61'000'000'000};
    for (int64_t when : deaths) {
        goLive(2)->die();
        fakeNow = when;
        runPersonaMaintenance(*e, local);
    }
    e->waitForRetiredStages();
    EXPECT_EQ(countOf(capture.err(), "worker died \u2014 auto-recovering"), 4u);
    EXPECT_EQ(countOf(capture.err(), "died repeatedly"), 0u);
    EXPECT_EQ(e->persona.personaFailedMask.load(), 0u);
}

TEST_F(VoiceBuildWorkerTest, AWorkerStuckForEightPassesIsDeclaredWedgedOnce) {
    OutputCapture capture;
    PersonaStageDouble* stage = goLive(2);
    stage->passes = 5;
    for (int pass = 0; pass < 8; ++pass) runPersonaMaintenance(*e, local);  // the first sees 5 for the first time
    EXPECT_EQ(countOf(capture.err(), "WEDGED"), 0u);
    // The ninth pass is the eighth to find the count unchanged at 5; the loop gave only seven
    // repeats.
    runPersonaMaintenance(*e, local);
    e->waitForRetiredStages();
    EXPECT_EQ(countOf(capture.err(), "[AudioEngine] Persona ch2 worker WEDGED \u2014 auto-recovering\n"), 1u);
    EXPECT_EQ(e->persona.personaRecoveries.load(), 1u);
    EXPECT_EQ(e->persona.liveStage[2].load(), nullptr);
    EXPECT_TRUE(e->persona.personaPendingMask.load() & (1u << 2));
}

TEST_F(VoiceBuildWorkerTest, ProgressOrAStageWithoutAWorkerIsNeverWedged) {
    OutputCapture capture;
    PersonaStageDouble* moving = goLive(2);
    goLive(4);  // its pass count stays 0, as a DSP stage's does
    for (int pass = 0; pass < 20; ++pass) {
        // The count moves before every pass, so no run of unchanged passes can build up.
        moving->passes += 1;
        runPersonaMaintenance(*e, local);
    }
    EXPECT_EQ(countOf(capture.err(), "WEDGED"), 0u);
}

TEST_F(VoiceBuildWorkerTest, ARetiredStageNeverRaisesItsSuccessorsFaultBit) {
    PersonaStageDouble* first = goLive(2);
    auto next = std::make_unique<PersonaStageDouble>();
    // The handle keeps the replaced stage alive, which is what makes the later call through the
    // raw pointer valid.
    PersonaStageHandle old = e->swapInStage(2, std::move(next));
    ASSERT_EQ(old.get(), first);
    first->die();  // its worker dies after it left the channel
    EXPECT_EQ(e->persona.stageFaultMask.load(), 0u);
    EXPECT_TRUE(e->persona.personaLiveMask.load() & (1u << 2));
    PersonaStageHandle detached = e->detachLiveStage(2);
    EXPECT_EQ(e->persona.personaLiveMask.load(), 0u);
    // This time the channel has no successor, and the late death must still leave its fault bit
    // clear.
    static_cast<PersonaStageDouble*>(detached.get())->die();
    EXPECT_EQ(e->persona.stageFaultMask.load(), 0u);
}

}  // namespace voice_build_worker_test
