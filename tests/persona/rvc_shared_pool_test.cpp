// The shared pool on the real runtime with generated models, and the run gate
// that keeps model runs and teardown apart.
#include "engine/persona/rvc_shared_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <new>
#include <thread>

#include "tests/persona/ai_test_runtime.h"
#include "tests/support/output_capture.h"
#include "tests/support/switching_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace rvc_shared_pool_test {

namespace {

RvcSharedPoolConfig goodConfig() {
    return {testModel("content.onnx"), testModel("mel_basis.bin"), true};
}

std::string buildFailure(const RvcSharedPoolConfig& config) {
    try {
        makeRvcSharedPool(config);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(RvcSharedPool, BuildsOnGoodFilesAndItsCanaryRuns) {
    TestRuntimeFolder runtime;
    auto pool = makeRvcSharedPool(goodConfig());
    EXPECT_EQ(pool->melBasis.size(), 128u * 513u);
    EXPECT_TRUE(poolCanary(pool));
    EXPECT_FALSE(poolCanary(nullptr));
    EXPECT_EQ(threadRunHolds(), 0u);  // the canary's hold was given back
    RvcSharedPoolConfig cpuOnly = goodConfig();
    cpuOnly.useDirectML = false;
    EXPECT_TRUE(poolCanary(makeRvcSharedPool(cpuOnly)));
}

// The reader's own line says why a file is refused and a line of its own names
// the file and its size; the build's reason is the shape alone, word for word.
TEST(RvcSharedPool, MelBasisOfAnotherShapeOrMissingFailsTheBuild) {
    TestRuntimeFolder runtime;
    const std::string transposed = testModel("mel_basis_513x128.bin");
    const std::string missing = runtime.path() + "/absent.bin";
    const std::string corrupt = runtime.path() + "/corrupt.bin";
    const int32_t header[2] = {128, 513};
    std::ofstream(corrupt, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
    const struct {
        std::string melBasis, reason, lines;
    } cases[] = {
        {transposed, "mel_basis must be 128x513",
         "[RvcSharedPool] mel basis refused: " + transposed + " (262664 bytes), a 513x128 matrix\n"},
        {missing, "mel_basis must be 128x513", "cannot open " + missing + "\n"},
        {corrupt, "mel_basis must be 128x513",
         "corrupt matrix " + corrupt + ": header claims 128x513 (65664 floats) but the file holds 0\n"
         "[RvcSharedPool] mel basis refused: " + corrupt + " (8 bytes)\n"},
    };
    for (const auto& c : cases) {
        RvcSharedPoolConfig config = goodConfig();
        config.melBasisBin = c.melBasis;
        OutputCapture capture;
        EXPECT_EQ(buildFailure(config), c.reason);
        EXPECT_EQ(capture.err(), c.lines);
    }
}

TEST(RvcSharedPool, RuntimeErrorsCarryTheRuntimesMessage) {
    TestRuntimeFolder runtime;
    RvcSharedPoolConfig noModel = goodConfig();
    noModel.contentOnnx = runtime.path() + "/absent.onnx";
    EXPECT_EQ(buildFailure(noModel), "cannot open " + noModel.contentOnnx);
    RvcSharedPoolConfig notAModel = goodConfig();
    notAModel.contentOnnx = testModel("mel_basis.bin");
    EXPECT_NE(buildFailure(notAModel), "");
    setenv("VOCARI_ORT_INTRAOP", "-3", 1);  // no leading digits: one thread per processor the process may use
    EXPECT_EQ(buildFailure(goodConfig()), "");
}

TEST(RvcSharedPool, AModelThatTurnsIntoAFifoAfterTheLookNeverHoldsTheSessionBuild) {
    TestRuntimeFolder runtime;
    auto pool = makeRvcSharedPool(goodConfig());
    TempDir dir;
    SwitchingLink link(dir.path(), "gen.onnx", testModel("content.onnx"));
    ASSERT_TRUE(waitFor([&] { return link.switches() > 0; }, std::chrono::seconds(30)));
    std::vector<std::string> failures;
    int built = 0;
    EXPECT_TRUE(link.readsFinish([&] {
        for (int i = 0; i < 50; ++i) {
            try {
                pool->api->ReleaseSession(createPoolSession(*pool, link.path()));
                ++built;
            } catch (const std::exception& e) {
                failures.push_back(e.what());
            }
        }
    })) << "a session build waited in the FIFO's open";
    link.stop();
    EXPECT_EQ(built + failures.size(), 50u);
    for (const std::string& failure : failures) EXPECT_EQ(failure, link.path() + " is a FIFO, not a regular file");
}

TEST(RunGate, TeardownGivesUpAfterItsDeadlineAndWritersWin) {
    using Clock = std::chrono::steady_clock;
    RunGate gate;
    gate.enterShared();  // a long model run of another voice
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(300);
    std::atomic<bool> writerReturned{false};
    Clock::time_point writerGaveUpAt{}, lateReaderEnteredAt{};
    std::thread writer([&] {
        EXPECT_FALSE(gate.tryExclusiveUntil(deadline));
        writerGaveUpAt = Clock::now();
        writerReturned = true;
    });
    // The late run arrives while the teardown waits (or, on a machine that
    // held the writer back past its deadline, after it gave up): either way it
    // may not enter before the deadline.
    ASSERT_TRUE(waitFor([&] { return gate.teardownWaiting() || writerReturned; }));
    std::thread lateReader([&] {
        gate.enterShared();
        lateReaderEnteredAt = Clock::now();
        gate.leaveShared();
    });
    writer.join();
    lateReader.join();
    EXPECT_GE(writerGaveUpAt, deadline);
    EXPECT_GE(lateReaderEnteredAt, deadline);
    EXPECT_FALSE(gate.teardownWaiting());
    gate.leaveShared();
    EXPECT_TRUE(gate.tryExclusiveUntil(Clock::now()));
    gate.leaveExclusive();
    EXPECT_TRUE(gate.tryExclusiveUntil(Clock::time_point::max()));
    gate.leaveExclusive();
}

TEST(RunGate, HoldsLeftByAnInterruptedRunAreGivenBack) {
    TestRuntimeFolder runtime;
    auto pool = makeRvcSharedPool(goodConfig());
    // Two runs whose unwinding never happened: made in place and never destroyed.
    alignas(RunGateHold) unsigned char interrupted[2][sizeof(RunGateHold)];
    new (interrupted[0]) RunGateHold(pool.get());
    new (interrupted[1]) RunGateHold(pool.get());
    EXPECT_EQ(threadRunHolds(), 2u);
    EXPECT_FALSE(pool->gate.tryExclusiveUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
    releaseThreadRunHolds(pool.get());
    EXPECT_EQ(threadRunHolds(), 0u);
    EXPECT_TRUE(pool->gate.tryExclusiveUntil(std::chrono::steady_clock::now()));
    pool->gate.leaveExclusive();
}

TEST(RunGate, SwitchedOffTakesNoHold) {
    TestRuntimeFolder runtime;
    setenv("VOCARI_66_NOGATE", "", 1);
    auto pool = makeRvcSharedPool(goodConfig());
    RunGateHold hold(pool.get());
    EXPECT_EQ(threadRunHolds(), 0u);
    EXPECT_TRUE(pool->gate.tryExclusiveUntil(std::chrono::steady_clock::now()));
    pool->gate.leaveExclusive();
}

}  // namespace rvc_shared_pool_test
