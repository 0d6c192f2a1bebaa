// The drop watch on a running server and engine: asked for over the wire,
// fed by drops injected into the mix thread and by the simulated machine
// sleeping, and silent until a client asks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/server/engine_server.h"
#include "platform/sim/machine_sleep.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/ws_test_client.h"

namespace {

class DropWatchWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                                R"({"type":"no_asio"})", engine.get());
        // Long after the engine started, so nothing settles for that reason.
        server->streamWatch->engineStartMs -= 60'000;
        engine->start(true);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server->stop();
        engine->joinWorkers();
        server.reset();
        engine.reset();
        clearMachineSleep();
        releaseDriverSharedMemory();
    }

    // Waits until the mix thread has made `passes` more passes, so that an
    // injection has been counted and level ticks have sampled it.
    void letPassesRun(uint64_t passes) {
        const uint64_t until = engine->mixPassCount() + passes;
        ASSERT_TRUE(waitFor([&] { return engine->mixPassCount() >= until; }));
    }
    bool waitForLine(const std::string& line) {
        return waitFor([&] { return countOf(capture.out(), "[vocari-engine] " + line + "\n") > 0; });
    }

    TempDir root;
    OutputCapture capture;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
};

TEST_F(DropWatchWireTest, NothingIsWatchedUntilAClientAsksThenInjectedDropsArePrinted) {
    WsTestClient client;
    ASSERT_TRUE(client.open());
    engine->injectMixStalls(1);
    ASSERT_NO_FATAL_FAILURE(letPassesRun(20));
    EXPECT_FALSE(server->dropWatchPending.load());

    ASSERT_TRUE(client.sendText(R"({"type":"drop_watch"})"));
    ASSERT_TRUE(waitForLine("drop watch: a client asked (another engine start, since_seq=0), replayed 0 records"));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));

    // Nothing is heard on this machine, so both are silent.
    engine->injectZeroFills(2, 1, 3);
    ASSERT_TRUE(waitForLine("audio drop held back: zero_fill ch2->strip1 x3 (silent)"));
    engine->injectMixStalls(1);
    ASSERT_TRUE(waitForLine("audio drop held back: mix_stall x1 (silent)"));
    EXPECT_EQ(countOf(capture.out(), "audio drop"), 2u) << "the stall before the request was never sampled";
}

TEST_F(DropWatchWireTest, AMachineThatSleptSettlesTheDropsAfterItWakes) {
    WsTestClient client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.sendText(R"({"type":"drop_watch","engine_start_utc_ms":"yesterday","since_seq":-4})"));
    ASSERT_TRUE(waitForLine("drop watch: a client asked (another engine start, since_seq=0), replayed 0 records"));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));
    simulateMachineSleep(1500);
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));
    engine->injectMixStalls(2);
    ASSERT_TRUE(waitForLine("audio drop held back: mix_stall x2 (settling: wake)"));
}

}  // namespace
