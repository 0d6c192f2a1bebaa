// The real-time gate of AI voices, the pool's heal budget and the idle check,
// on an engine whose stages convert through scripted converters: every block
// time is the test's, so each verdict is known before it is measured.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/persona/persona_probe_settings.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/support/output_capture.h"
#include "tests/support/scripted_rvc_stream.h"

namespace real_time_gate_test {

namespace {

// An AI voice, since dspMode is left alone and a generator file is named. The file need not exist,
// because the fixture replaces the converter maker. blockMs doubles as the deadline that block
// times are judged against.
PersonaConfig aiVoice(double blockMs) {
    PersonaConfig c;
    c.genOnnx = "gen.onnx";
    c.voiceId = "ai";
    c.blockMs = blockMs;
    return c;
}

class RealTimeGateTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        // Verdicts are kept outside the engine and outlive it. Cleared here and again in TearDown,
        // so a pass recorded at 60 ms by one test cannot answer a press in the next.
        clearRealTimeVerdicts();
        overridePersonaProbeSettings(&noProbe);
        // Each new converter takes the front entry of nextBlockMs as its block time, or 10 ms when
        // the list is empty. The second argument grows with the block length: 60 ms gives 960.
        previousMaker = RvcStream::replaceMaker([this](const RvcStreamConfig& config) {
            const double ms = nextBlockMs.empty() ? 10.0 : nextBlockMs.front();
            if (!nextBlockMs.empty()) nextBlockMs.erase(nextBlockMs.begin());
            return std::unique_ptr<RvcStream>(new ScriptedRvcStream({ms}, int(config.blockMs * 16.0)));
        });
        e = newEngine();
    }
    void TearDown() override {
        // Retired stages and the engine go first, while the replaced maker and the fixture it
        // captured are still in place; the shared settings are restored after that.
        e->waitForRetiredStages();
        e.reset();
        RvcStream::replaceMaker(previousMaker);
        overridePersonaProbeSettings(nullptr);
        clearRealTimeVerdicts();
        EngineSimTest::TearDown();
    }
    // A stage whose every block takes `ms`.
    PersonaStageHandle stageTaking(double ms, double blockMs = 60.0) {
        // Assigning the list drops any time left over from an earlier stage, so the converter made
        // on the next line is the one that gets this value.
        nextBlockMs = {ms};
        return PersonaStage::create(aiVoice(blockMs), 48000, true, nullptr, 0, nullptr);
    }
    // Returns the generation the request was given, read under the lock. publishPersonaVoice()
    // needs it to tell whether its answer still belongs to the channel's newest request.
    uint64_t request(int ch, double blockMs = 60.0) {
        e->requestPersona(ch, aiVoice(blockMs));
        std::lock_guard<std::mutex> lock(e->persona.voiceMutex);
        return e->persona.slots[size_t(ch)].generation;
    }
    // ch0 converts with AI, so later presses are contended.
    void convertOnCh0() { e->retireStageDetached(e->swapInStage(0, stageTaking(10.0))); }

    ScriptedCheckClock clock;
    PersonaProbeSettings noProbe;
    std::vector<double> nextBlockMs;
    RvcStream::Maker previousMaker;
    SimEngine e;
};

}  // namespace

TEST_F(RealTimeGateTest, AFastVoiceWithNothingConvertingIsMeasuredOnceAndPublished) {
    const uint64_t generation = request(2);
    PersonaStageHandle stage = stageTaking(20.0);
    OutputCapture capture;
    // False means that the voice is not held back, true that it must not go live. Here 20 ms
    // against 60 ms is a ratio of 0.33, and one measurement is enough.
    EXPECT_FALSE(e->publishPersonaVoice(2, generation, aiVoice(60.0), *stage));
    EXPECT_EQ(capture.out(),
              "[rvc] real-time check: median 20.0 ms, worst 20.0 ms, 2nd worst 20.0 ms over 8 blocks against a 60.0 "
              "ms deadline (0.33x) -> REAL TIME\n");
    EXPECT_EQ(capture.err(), "");

    // The recorded pass serves the next press at this deadline without measuring.
    PersonaStageHandle again = stageTaking(500.0);
    // At 500 ms a block this stage would miss a 60 ms deadline if it were measured, so a false
    // result has to come from the record, which goes by deadline and not by stage.
    EXPECT_FALSE(e->publishPersonaVoice(2, generation, aiVoice(60.0), *again));
    EXPECT_EQ(countOf(capture.out(), "[rvc]"), 1u);
    // publishPersonaVoice() takes the stage by reference and the test still owns it, so both are
    // handed over for retirement here.
    e->retireStageDetached(std::move(stage));
    e->retireStageDetached(std::move(again));
}

TEST_F(RealTimeGateTest, ASlowVoiceMissesTwiceAndTheChannelIsMarkedTooSlow) {
    const uint64_t generation = request(3);
    PersonaStageHandle stage = stageTaking(70.0);
    OutputCapture capture;
    EXPECT_TRUE(e->publishPersonaVoice(3, generation, aiVoice(60.0), *stage));
    // A first miss is measured again before the voice is refused, hence two check lines for one
    // press.
    EXPECT_EQ(countOf(capture.out(), "-> NOT REAL TIME (sustained)\n"), 2u);
    EXPECT_EQ(capture.err(),
              "[AudioEngine] Persona ch3 NOT REAL TIME on this machine, twice: median 70 ms, worst 70 ms, 2nd worst "
              "70 ms over 8 blocks against a 60 ms block (1.16667x) -- refused by sustained [verdict=measured "
              "contention=none] measured on this press with nothing else converting; the voice is not published\n");
    EXPECT_EQ(e->persona.personaTooSlowMask.load(), 1u << 3);
    EXPECT_EQ(e->persona.personaPendingMask.load() & (1u << 3), 0u);
    // Two times packed in one word, in tenths of a millisecond: the median in the upper 32 bits
    // (70.0 ms as 700) and the deadline in the lower (60.0 ms as 600).
    EXPECT_EQ(e->persona.personaTooSlowTiming[3].load(), (uint64_t(700) << 32) | 600u);
    e->retireStageDetached(std::move(stage));
}

TEST_F(RealTimeGateTest, AMissThenAPassOnTheReMeasurementPublishes) {
    PersonaProbeSettings once;
    // Adds 100 ms to the first measurement alone: 100 + 10 = 110 ms misses the 60 ms deadline,
    // then the plain 10 ms makes it.
    once.slowOnceMs = 100;
    overridePersonaProbeSettings(&once);
    const uint64_t generation = request(1);
    PersonaStageHandle stage = stageTaking(10.0);
    OutputCapture capture;
    EXPECT_FALSE(e->publishPersonaVoice(1, generation, aiVoice(60.0), *stage));
    EXPECT_NE(capture.out().find("[AudioEngine] Persona ch1 missed its deadline once and made it on the "
                                 "re-measurement (110 ms then 10 ms against 60 ms); the voice is published\n"),
              std::string::npos);
    EXPECT_EQ(e->persona.personaTooSlowMask.load(), 0u);
    e->retireStageDetached(std::move(stage));
}

TEST_F(RealTimeGateTest, BesideALiveConversionANewDeadlineIsPublishedUnmeasuredAndARecordedMissRefuses) {
    convertOnCh0();
    const uint64_t generation = request(4, 100.0);
    // Far slower than its 100 ms deadline, so a press that measured it would be refused. Being
    // published shows that no measurement took place.
    PersonaStageHandle stage = stageTaking(500.0, 100.0);
    OutputCapture capture;
    EXPECT_FALSE(e->publishPersonaVoice(4, generation, aiVoice(100.0), *stage));
    EXPECT_EQ(capture.out(),
              "[AudioEngine] Persona ch4 published WITHOUT a real-time verdict: this deadline (100 ms) has never "
              "been measured and a conversion voice is published on ch0, so measuring now would take audio from a "
              "playing voice and refuse this machine for that channel's load [verdict=none contention=ch0]; the "
              "underrun and catch-up counters are what will say if it was wrong, and the next press with nothing "
              "else converting is measured\n");

    // Written into the record by hand: 120 ms against 100 ms, a miss at the same deadline. A
    // recorded miss refuses even while ch0 converts, because using it takes no time from the
    // playing voice.
    RealTimeVerdict miss;
    miss.measured = true;
    miss.blocks = 8;
    miss.deadlineMs = 100.0;
    miss.medianMs = miss.worstMs = miss.secondWorstMs = 120.0;
    recordRealTimeVerdict(miss);
    EXPECT_TRUE(e->publishPersonaVoice(4, generation, aiVoice(100.0), *stage));
    EXPECT_NE(capture.err().find("refused by sustained [verdict=recorded contention=ch0] not re-measured, because a "
                                 "probe beside a live conversion channel"),
              std::string::npos);
    // The generation is still the channel's newest, so this refusal does mark ch4.
    EXPECT_EQ(e->persona.personaTooSlowMask.load(), 1u << 4);
    e->retireStageDetached(std::move(stage));
}

TEST_F(RealTimeGateTest, AnAnswerReachedAfterANewerRequestMarksNothing) {
    const uint64_t generation = request(5);
    // Makes the generation saved above out of date before its answer is reached.
    request(5);
    PersonaStageHandle stage = stageTaking(70.0);
    OutputCapture capture;
    // The stage is still held back, as for any miss, but the channel keeps no too-slow mark, which
    // would otherwise be blamed on the newer request. The message goes to the normal output, not
    // to the error output.
    EXPECT_TRUE(e->publishPersonaVoice(5, generation, aiVoice(60.0), *stage));
    EXPECT_NE(capture.out().find("[AudioEngine] Persona ch5 missed its deadline (median 70 ms against 60 ms) on a "
                                 "request that was superseded while this answer was being reached; the answer "
                                 "belongs to that press and is discarded, and the newer request is answered on its "
                                 "own stage [verdict=measured]\n"),
              std::string::npos);
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(e->persona.personaTooSlowMask.load(), 0u);
    e->retireStageDetached(std::move(stage));
}

TEST_F(RealTimeGateTest, DspVoicesAndChannelsPastTheSixthNeedNoVerdict) {
    // Slow enough to miss at 60 ms, so both calls below would be refused if they measured it.
    PersonaStageHandle stage = stageTaking(500.0);
    PersonaConfig dsp = aiVoice(60.0);
    dsp.dspMode = true;
    OutputCapture capture;
    EXPECT_FALSE(e->publishPersonaVoice(0, 0, dsp, *stage));
    // No request was made in this test, so generation 0 stands in; on this path the answer does
    // not depend on it.
    EXPECT_FALSE(e->publishPersonaVoice(7, 0, aiVoice(60.0), *stage));
    EXPECT_EQ(capture.out(), "");
    e->retireStageDetached(std::move(stage));
}

TEST_F(RealTimeGateTest, HealsSpendThreeTokensThenTheBudgetIsExhaustedUntilARefill) {
    OutputCapture capture;
    // The first three heals spend the tokens and report 2, 1 and 0 left. The fourth finds none, so
    // it reports exhaustion and leaves the state and status text checked below.
    for (int i = 0; i < 4; ++i) e->healPersonaPool();
    EXPECT_EQ(capture.err(),
              "[AudioEngine] persona pool heal (2 tokens left)\n"
              "[AudioEngine] persona pool heal (1 tokens left)\n"
              "[AudioEngine] persona pool heal (0 tokens left)\n"
              "[AudioEngine] persona heal budget exhausted this session\n");
    EXPECT_EQ(e->persona.prewarmState.load(), 3);
    EXPECT_EQ(e->copyPersonaStatusText(), "GPU device lost repeatedly");

    // Eleven minutes after the last refill one token returns, and only one.
    e->persona.lastHealRefill -= int64_t(11) * 60 * 1'000'000'000;
    e->healPersonaPool();
    e->healPersonaPool();
    // The text starts at the end of the earlier exhaustion line, so the match fixes the order: one
    // heal spends the returned token, and the next finds the budget empty again.
    EXPECT_NE(capture.err().find("exhausted this session\n[AudioEngine] persona pool heal (0 tokens left)\n"
                                 "[AudioEngine] persona heal budget exhausted this session\n"),
              std::string::npos);
}

TEST_F(RealTimeGateTest, AHealTakesTheLiveVoiceOffAndAsksForItAgain) {
    const uint64_t generation = request(0);
    e->retireStageDetached(e->swapInStage(0, stageTaking(10.0)));
    // A second stage, parked and not playing, shows that a heal clears the parked voices as well
    // as the live one.
    e->parkStage(aiVoice(100.0), stageTaking(10.0, 100.0));
    OutputCapture capture;
    e->healPersonaPool();
    EXPECT_EQ(e->persona.liveStage[0].load(), nullptr);
    EXPECT_TRUE(e->persona.parkedStages.empty());
    EXPECT_EQ(e->persona.personaPendingMask.load() & 1u, 1u);
    // The heal files a fresh request under a newer generation, so the old answer no longer counts
    // and the voice is built anew.
    EXPECT_GT(e->persona.slots[0].generation, generation);
    EXPECT_EQ(e->persona.prewarmState.load(), 0) << "no pool is wanted, so none is built again";
}

TEST_F(RealTimeGateTest, TheIdleCheckMeasuresEachParkedDeadlineOnceAndGivesWayToARequest) {
    e->persona.prewarmState.store(2);
    e->parkStage(aiVoice(100.0), stageTaking(30.0, 100.0));
    OutputCapture capture;
    e->idleRealTimeCheck();
    // The second call finds 100 ms among the deadlines already checked, so it adds no measurement.
    e->idleRealTimeCheck();
    EXPECT_EQ(countOf(capture.out(), "[rvc] real-time check:"), 1u);
    EXPECT_NE(capture.out().find("[AudioEngine] Persona idle real-time check on the parked voice at 100 ms: REAL "
                                 "TIME, kept, so the first press at this deadline publishes without measuring\n"),
              std::string::npos);
    RealTimeVerdict kept;
    EXPECT_TRUE(lookupRealTimeVerdict(100.0, kept));

    // A slow parked voice at another deadline: the miss is not kept, and the
    // deadline is not tried again.
    e->parkStage(aiVoice(200.0), stageTaking(300.0, 200.0));
    // 300 ms against 200 ms is a miss. Unlike a press, the idle check does not measure again: the
    // total below is 2 check lines, one for each deadline.
    e->idleRealTimeCheck();
    e->idleRealTimeCheck();
    EXPECT_EQ(countOf(capture.out(), "missed, NOT kept, so the first press at this deadline measures as it always "
                                     "has\n"),
              1u);
    EXPECT_FALSE(lookupRealTimeVerdict(200.0, kept));

    // A waiting request: nothing measured, nothing remembered.
    e->parkStage(aiVoice(300.0), stageTaking(30.0, 300.0));
    // No worker runs here to take the request, so it is still waiting when the idle check looks.
    request(6);
    e->idleRealTimeCheck();
    EXPECT_EQ(countOf(capture.out(), "[rvc] real-time check"), 2u);
    // 300 ms is absent, so giving way has not used up that deadline's turn and a later idle check
    // can still measure it.
    EXPECT_EQ(e->persona.idleCheckedDeadlines, (std::vector<double>{100.0, 200.0}));
}

}  // namespace real_time_gate_test
