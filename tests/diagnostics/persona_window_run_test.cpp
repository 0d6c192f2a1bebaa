// The minute reports of an engine on the manual clock while the microphone's
// AI voice is switched off and on: each report counts the voice's blocks of
// its own window, those of a voice switched off before the report included
// and those of earlier windows never again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/diagnostics/counted_run.h"

namespace persona_window_run_test {

namespace {

using namespace counted_run;

// A paced voice converts at most one block a pass; a worker that finds two
// passes' input at once converts them as one block, which a busy machine
// makes common, so a window's blocks are held to a floor of half its passes.
// The fault this guards against is the other side: blocks of a voice gone
// before the report left out, or those of an earlier window counted again.
constexpr int kPassesPerMinute = 6000;

class PersonaWindowRun : public EngineSimTest {
protected:
    void TearDown() override {
        SimMachine::forgetCurrent();
        EngineSimTest::TearDown();
    }
};

// The voice leaves the channel as a user's switch takes it off: the voice
// build worker hands it off, which waits for two mix passes that the clock
// gives it meanwhile, and lets it go. Only that worker may let a live voice
// go, since it also reads the voice while it runs.
void removeVoice(CountedRun& run, uint32_t channel) {
    run.afterPass = nullptr;
    run.engine->disablePersona(int(channel));
    const bool off = EngineSimTest::tickUntil([&] { return run.engine->persona.liveStage[channel].load() == nullptr; });
    ASSERT_TRUE(off) << "the voice build worker never took the voice off";
}

long blocksOf(const std::string& report) {
    const std::string line = lineOf(report, "health 60s persona ch0: ");
    const std::string blocks = valueOf(line, "blocks=");
    EXPECT_TRUE(isNumber(blocks)) << line << "\n" << report;
    return std::strtol(blocks.c_str(), nullptr, 10);
}

}  // namespace

TEST_F(PersonaWindowRun, EachReportCountsTheVoicesBlocksOfItsOwnWindow) {
    ManualClock clock;
    CountedRun run;
    std::vector<std::string> reports;
    run.server->diagnosticOutput.sink = [&](bool, const std::string& text) {
        if (text.starts_with("[vocari-engine] health 60s clock: ")) reports.push_back(text);
    };
    ASSERT_TRUE(run.begin());

    // A window in which the voice ran 1000 passes and was gone at the report.
    ASSERT_NO_FATAL_FAILURE(putPacedVoice(run, kMic));
    ASSERT_NO_FATAL_FAILURE(run.run(1000));
    ASSERT_NO_FATAL_FAILURE(removeVoice(run, kMic));
    ASSERT_NO_FATAL_FAILURE(run.run(500));
    const std::string gone = run.report();
    const long first = blocksOf(gone);
    EXPECT_GE(first, 1000 / 2) << gone;
    EXPECT_LE(first, 1000 + 5) << gone;

    // The next window runs to the minute report the engine prints: the voice
    // is off, then on for 500 passes, off for 500 and on again to the report.
    ASSERT_NO_FATAL_FAILURE(run.run(3000));
    ASSERT_NO_FATAL_FAILURE(putPacedVoice(run, kMic));
    ASSERT_NO_FATAL_FAILURE(run.run(500));
    ASSERT_NO_FATAL_FAILURE(removeVoice(run, kMic));
    ASSERT_NO_FATAL_FAILURE(run.run(500));
    ASSERT_NO_FATAL_FAILURE(putPacedVoice(run, kMic));
    for (int pass = 0; reports.empty() && pass < kPassesPerMinute; ++pass) ASSERT_NO_FATAL_FAILURE(run.run(1));
    ASSERT_EQ(reports.size(), 1u);
    const long second = blocksOf(reports[0]);
    const int onPasses = kPassesPerMinute - 1000 - 500 - 3000 - 500;
    EXPECT_GE(second, onPasses / 2) << reports[0];
    EXPECT_LE(second, onPasses + 10) << "blocks of the window before counted again\n" << reports[0];
    run.afterPass = nullptr;
}

}  // namespace persona_window_run_test
