// The drop watch on a running server and engine: asked for over the wire,
// fed by mix passes that came late and by the simulated machine sleeping,
// and silent until a client asks. The mix thread runs on the manual clock, so
// the only stalls counted are the test's own: a loaded machine's real timer
// skips would join their line.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/diagnostics/drop_watch_tick.h"
#include "engine/server/client_conn.h"
#include "engine/server/drop_watch_host.h"
#include "engine/server/engine_server.h"
#include "engine/server/request_dispatch.h"
#include "platform/sim/machine_sleep.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/server/socket_pair.h"
#include "tests/support/output_capture.h"
#include "tests/support/ws_test_client.h"

namespace drop_watch_wire_test {

namespace {

class DropWatchWireTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        engine = newEngine();
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})",
                                                R"({"type":"no_asio"})", engine.get());
        // Long after the engine started, so nothing settles for that reason.
        server->streamWatch->engineStartMs -= 60'000;
        engine->start(true);
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(firstPass(*engine));
    }
    void TearDown() override {
        stopOnManualClock(*engine);
        server->stop();
        server.reset();
        engine.reset();
        clearMachineSleep();
        EngineSimTest::TearDown();
    }

    // The mix thread makes `passes` more passes (10 ms each on the manual
    // clock), so that the level thread samples what came before.
    void letPassesRun(int passes) {
        for (int i = 0; i < passes; ++i) ASSERT_TRUE(nextPass(*engine));
    }
    void stall(int passes) {
        for (int i = 0; i < passes; ++i) ASSERT_TRUE(latePass(*engine, 60));
    }
    // Level ticks run on real sleeps and sample what the passes counted.
    bool waitForLine(const std::string& line) {
        return waitFor([&] { return countOf(capture.out(), "[vocari-engine] " + line + "\n") > 0; });
    }

    // The stall count of each "mix_stall" line printed so far with that cause.
    std::vector<int> stallsPrinted(const std::string& cause = "silent") const {
        static const std::string kHead = "[vocari-engine] audio drop held back: mix_stall x";
        const std::string out = capture.out();
        std::vector<int> counts;
        for (size_t at = out.find(kHead); at != std::string::npos; at = out.find(kHead, at + 1)) {
            const size_t number = at + kHead.size();
            const size_t end = out.find(" (" + cause + ")\n", number);
            const std::string digits = end == std::string::npos ? "" : out.substr(number, end - number);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                counts.push_back(std::stoi(digits));
        }
        return counts;
    }

    ManualClock clock;
    OutputCapture capture;
    SimEngine engine;
    std::unique_ptr<EngineServer> server;
};

TEST_F(DropWatchWireTest, NothingIsWatchedUntilAClientAsksThenStallsArePrinted) {
    WsTestClient client;
    ASSERT_TRUE(client.open());
    ASSERT_NO_FATAL_FAILURE(stall(1));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(20));
    EXPECT_FALSE(server->dropWatchPending.load());

    ASSERT_TRUE(client.sendText(R"({"type":"drop_watch"})"));
    ASSERT_TRUE(waitForLine("drop watch: a client asked (another engine start, since_seq=0), replayed 0 records"));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));

    // Nothing is heard on this machine, so they are silent. The level thread
    // samples on real time, so it may take the first two stalls in one tick
    // or in two: either way the first line comes at once and the rest wait.
    ASSERT_NO_FATAL_FAILURE(stall(2));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));
    ASSERT_TRUE(waitFor([&] { return stallsPrinted().size() == 1; })) << capture.out();
    ASSERT_NO_FATAL_FAILURE(stall(1));
    // Lines come at most once a second of the engine's clock.
    ASSERT_NO_FATAL_FAILURE(letPassesRun(100));
    ASSERT_TRUE(waitFor([&] { return stallsPrinted().size() == 2; })) << capture.out();
    const std::vector<int> lines = stallsPrinted();
    EXPECT_EQ(lines[0] + lines[1], 3) << "the stall before the request was never sampled\n" << capture.out();
    EXPECT_EQ(countOf(capture.out(), "audio drop"), 2u) << capture.out();
}

TEST_F(DropWatchWireTest, AMachineThatSleptSettlesTheDropsAfterItWakes) {
    WsTestClient client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.sendText(R"({"type":"drop_watch","engine_start_utc_ms":"yesterday","since_seq":-4})"));
    ASSERT_TRUE(waitForLine("drop watch: a client asked (another engine start, since_seq=0), replayed 0 records"));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));
    simulateMachineSleep(1500);
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));
    // As above, the two stalls may be sampled in one level tick or in two;
    // a second line waits for a second of the engine's clock.
    ASSERT_NO_FATAL_FAILURE(stall(2));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(5));
    ASSERT_TRUE(waitFor([&] { return !stallsPrinted("settling: wake").empty(); })) << capture.out();
    ASSERT_NO_FATAL_FAILURE(letPassesRun(100));
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> lines = stallsPrinted("settling: wake");
        return lines.size() == 2 || (lines.size() == 1 && lines[0] == 2);
    })) << capture.out();
    const std::vector<int> lines = stallsPrinted("settling: wake");
    EXPECT_EQ(lines[0] + (lines.size() > 1 ? lines[1] : 0), 2) << capture.out();
    EXPECT_EQ(countOf(capture.out(), "mix_stall"), lines.size()) << "a stall was not settled by the wake\n"
                                                                  << capture.out();
}

// A server that is never started: the test hands requests over as client
// threads do and runs the level thread's drop-watch ticks itself.
class DropWatchRequestsTest : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        engine = newEngine();
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices","inputs":[],"outputs":[]})", "",
                                                engine.get());
        for (size_t i = 0; i < clients.size(); ++i) {
            clients[i] = std::make_shared<EngineServer::ClientConn>(pairs[i].server);
            server->clients.push_back(clients[i]);
        }
    }
    void TearDown() override {
        server.reset();
        engine.reset();
        EngineSimTest::TearDown();
    }

    void ask(int client, int sinceSeq) {
        std::string text = R"({"type":"drop_watch","since_seq":)" + std::to_string(sinceSeq) + "}";
        handleReceivedText(*server, clients[size_t(client)], text);
    }
    void tick() { dropWatchTick(*server, MeterLevels{}, MixStatus{}); }

    static std::string askedLine(int sinceSeq) {
        return "[vocari-engine] drop watch: a client asked (another engine start, since_seq=" +
               std::to_string(sinceSeq) + "), replayed 0 records\n";
    }

    std::array<SocketPair, 2> pairs;
    SimEngine engine;
    std::unique_ptr<EngineServer> server;
    std::array<std::shared_ptr<EngineServer::ClientConn>, 2> clients;
};

// However many requests a client sends between two ticks, they cost one
// line and one replay, for the latest; each client asking has its own.
TEST_F(DropWatchRequestsTest, AClientsRequestsBetweenTwoTicksFoldIntoItsLatest) {
    OutputCapture capture;
    for (int i = 0; i < 20000; ++i) ask(0, i);
    ask(1, 5);
    ask(1, 7);
    tick();
    EXPECT_EQ(countOf(capture.out(), "drop watch: a client asked"), 2u) << capture.out().substr(0, 2000);
    EXPECT_EQ(countOf(capture.out(), askedLine(19999)), 1u);
    EXPECT_EQ(countOf(capture.out(), askedLine(7)), 1u);
    tick();
    EXPECT_EQ(countOf(capture.out(), "drop watch: a client asked"), 2u) << "nothing is left for the next tick";
}

// A request after its client's departure is the next client's, as the
// socket's number may be given again: it is not folded into the one before.
TEST_F(DropWatchRequestsTest, ARequestAfterADepartureIsServedOnItsOwn) {
    OutputCapture capture;
    ask(0, 1);
    queueDropWatchDeparture(*server->streamWatch, uint64_t(clients[0]->socket));
    ask(0, 2);
    tick();
    EXPECT_EQ(countOf(capture.out(), "drop watch: a client asked"), 1u) << capture.out();
    EXPECT_EQ(countOf(capture.out(), askedLine(2)), 1u) << capture.out();
}

}  // namespace

}  // namespace drop_watch_wire_test
