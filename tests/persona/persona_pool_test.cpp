// The engine's shared model pool on the real runtime with generated models:
// built on a prewarm with its default voice parked, failed with its reason,
// or stopped with the voice build worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/core/audio_engine.h"
#include "tests/persona/ai_test_runtime.h"
#include "tests/persona/reads_stopped_by.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace persona_pool_test {

namespace {

PersonaConfig syntheticVoice() {
    PersonaConfig c;
    c.contentOnnx = testModel("content.onnx");
    c.rmvpeOnnx = testModel("rmvpe.onnx");
    c.genOnnx = testModel("gen.onnx");
    c.melBasisBin = testModel("mel_basis.bin");
    c.speakerId = 7;
    c.blockMs = 60.0;
    return c;
}

std::unique_ptr<AudioEngine> quietEngine() {
    return std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                         std::vector<DeviceInfo>{});
}

}  // namespace

TEST(PersonaPool, APrewarmBuildsThePoolAndParksTheDefaultVoiceOnlyWhenItHasAGenerator) {
    TestRuntimeFolder runtime;
    struct Case {
        bool parkDefault;
        bool dspMode;
        bool generator;
        size_t parked;
    };
    const Case cases[] = {{true, false, true, 1}, {false, false, true, 0}, {true, true, true, 0}, {true, false, false, 0}};
    for (const Case& c : cases) {
        auto e = quietEngine();
        PersonaConfig config = syntheticVoice();
        config.dspMode = c.dspMode;
        if (!c.generator) config.genOnnx.clear();
        e->prewarmPersona(config, c.parkDefault);
        std::string out, err;
        {
            OutputCapture capture;
            e->startPersonaPool();
            // A second call finds the pool and builds nothing.
            e->startPersonaPool();
            out = capture.out();
            err = capture.err();
        }
        EXPECT_EQ(countOf(out, "[AudioEngine] persona pool READY\n"), 1u) << out << err;
        EXPECT_EQ(e->persona.prewarmState.load(), 2);
        EXPECT_EQ(e->persona.parkedStages.size(), c.parked) << c.parkDefault << c.dspMode << c.generator << err;
        EXPECT_TRUE(e->poolCanaryPasses());
        e->persona.parkedStages.clear();
        e->waitForRetiredStages();
    }
}

TEST(PersonaPool, AMelBasisOfTheWrongShapeOrSizeFailsThePoolWithItsReason) {
    TestRuntimeFolder runtime;
    // A header that claims the right shape, on a file of 2 GiB: judged by its
    // size before any value is read.
    TempDir dir;
    const std::string oversized = dir.file("mel_basis.bin");
    const int32_t header[2] = {128, 513};
    std::ofstream(oversized, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
    ASSERT_EQ(truncate(oversized.c_str(), off_t(2) << 30), 0);
    const std::string transposed = testModel("mel_basis_513x128.bin");
    const struct {
        std::string melBasis, refusalLines;
    } cases[] = {
        {transposed, "[RvcSharedPool] mel basis refused: " + transposed + " (262664 bytes), a 513x128 matrix\n"},
        {oversized, "corrupt matrix " + oversized + ": header claims 128x513 (65664 floats) but the file holds 536870910\n"
                    "[RvcSharedPool] mel basis refused: " + oversized + " (2147483648 bytes)\n"},
    };
    // Clients match the reason as it stands: the file is named on the lines before it.
    const std::string reason = "mel_basis must be 128x513";
    for (const auto& c : cases) {
        auto e = quietEngine();
        PersonaConfig config = syntheticVoice();
        config.melBasisBin = c.melBasis;
        e->prewarmPersona(config, true);
        OutputCapture capture;
        e->startPersonaPool();
        EXPECT_EQ(capture.err(), c.refusalLines + "[AudioEngine] persona pool build FAILED: " + reason + "\n");
        EXPECT_EQ(e->persona.prewarmState.load(), 3);
        EXPECT_EQ(e->copyPersonaStatusText(), reason);
        EXPECT_TRUE(e->persona.parkedStages.empty());
        EXPECT_FALSE(e->poolCanaryPasses());
    }
}

// The build reads the content model once the engine is stopping (its worker's
// run flag is down): that is the stop, and the prewarm has not failed.
TEST(PersonaPool, APoolBuildCutShortByTheWorkersStopIsNoFailedPrewarm) {
    TestRuntimeFolder runtime;
    auto e = quietEngine();
    e->prewarmPersona(syntheticVoice(), true);
    ASSERT_FALSE(e->persona.workerRunning.load());
    OutputCapture capture;
    {
        ReadsStoppedBy stopping(e->persona.workerRunning);
        e->startPersonaPool();
    }
    EXPECT_EQ(capture.err(), "");
    EXPECT_EQ(capture.out(), "[AudioEngine] persona pool build stopped: the voice build worker is stopping\n");
    EXPECT_EQ(e->persona.prewarmState.load(), 0);
    EXPECT_EQ(e->copyPersonaStatusText(), "");
    EXPECT_TRUE(e->persona.parkedStages.empty());
    EXPECT_FALSE(e->poolCanaryPasses());
}

TEST(PersonaPool, NothingIsBuiltUntilAPoolIsWanted) {
    auto e = quietEngine();
    OutputCapture capture;
    e->startPersonaPool();
    EXPECT_EQ(e->persona.prewarmState.load(), 0);
    EXPECT_EQ(capture.out() + capture.err(), "");
}

}  // namespace persona_pool_test
