#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sys/socket.h>
#include <thread>

#include "engine/server/client_conn.h"
#include "engine/server/ws_frames.h"
#include "tests/server/socket_pair.h"
#include "tests/support/manual_clock.h"
#include "tests/support/ws_test_client.h"

namespace client_outbox_test {

namespace {
using Clock = std::chrono::steady_clock;
using ClientPtr = std::shared_ptr<EngineServer::ClientConn>;

// A server that is never started, with clients on socket pairs registered by hand.
struct OutboxFixture : testing::Test {
    EngineServer server{9001, R"({"type":"devices"})", "", nullptr};

    ClientPtr registerClient(SocketPair& pair) {
        auto client = std::make_shared<EngineServer::ClientConn>(pair.server);
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        server.clients.push_back(client);
        server.sockets.push_back(pair.server);
        return client;
    }

    uint64_t queue(EngineServer::ClientConn& client, std::string text) {
        return EngineServer::ClientConn::enqueue(server, client, kOpText, text);
    }

    // The text frames the peer can read now, in order.
    static std::vector<std::string> framesAtPeer(const SocketPair& pair) {
        std::vector<std::string> texts;
        const std::string bytes = pair.readPeer(100);
        size_t at = 0;
        while (at + 2 <= bytes.size()) {
            size_t length = static_cast<uint8_t>(bytes[at + 1]) & 0x7F, header = 2;
            if (length == 126) {
                length = (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
                header = 4;
            }
            if (length == 127 || at + header + length > bytes.size()) break;
            texts.push_back(bytes.substr(at + header, length));
            at += header + length;
        }
        return texts;
    }

    static bool peerSeesEnd(const SocketPair& pair) {
        char byte;
        return ::recv(pair.peer, &byte, 1, MSG_DONTWAIT) == 0;
    }
};
}  // namespace

TEST_F(OutboxFixture, FlushWritesQueuedFramesInOrderAndMarksThemSent) {
    SocketPair pair;
    auto client = registerClient(pair);
    queue(*client, "one");
    std::string pong = "ping-data";
    EngineServer::ClientConn::enqueue(server, *client, kOpPong, pong);
    EXPECT_TRUE(pong.empty()) << "the queue takes the payload over";
    const uint64_t last = queue(*client, "three");
    EXPECT_EQ(last, 3u);

    server.flushOutboxes(server.clients);
    EXPECT_EQ(pair.readPeer(100), "\x81\x03one\x8a\x09ping-data\x81\x05three");
    EXPECT_EQ(client->sentSeq, 3u);
    EXPECT_TRUE(client->outbox.empty());
    EXPECT_TRUE(server.waitForSent(*client, last));
}

TEST_F(OutboxFixture, TheFrameOfferedAt256QueuedRetiresTheClientOnce) {
    SocketPair pair;
    auto client = registerClient(pair);
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 256; ++i) queue(*client, "f" + std::to_string(i));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(client->retired);

    testing::internal::CaptureStdout();
    EXPECT_EQ(queue(*client, "f257"), 257u);
    EXPECT_EQ(queue(*client, "f258"), 258u) << "sequence numbers go on after retirement";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vocari-engine] client retired: its outbox reached 256 frames (it stopped reading) -- a client that "
              "reconnects is sent everything again\n");
    EXPECT_TRUE(client->retired);
    EXPECT_EQ(client->outbox.size(), 256u);

    // The next flush drops what was queued and shuts the socket down.
    testing::internal::CaptureStdout();
    server.flushOutboxes(server.clients);
    server.flushOutboxes(server.clients);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(pair.readPeer(100), "");
    EXPECT_TRUE(peerSeesEnd(pair));
    EXPECT_TRUE(client->closed);
    EXPECT_TRUE(server.waitForSent(*client, 1));
    EXPECT_TRUE(server.waitForSent(*client, 258));
}

TEST_F(OutboxFixture, AWriteFailureDropsTheRestOfTheBatch) {
    SocketPair pair;
    winsock::setSendTimeout(pair.server, 100);
    auto client = registerClient(pair);
    queue(*client, "first");
    queue(*client, "second");
    const std::string big(4 << 20, 'x');  // far more than the socket takes while the peer does not read
    queue(*client, big);
    queue(*client, "fourth");
    const uint64_t fifth = queue(*client, "fifth");

    testing::internal::CaptureStdout();
    server.flushOutboxes(server.clients);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vocari-engine] client retired: a write to it failed (it closed, or stopped reading) -- a client "
              "that reconnects is sent everything again\n");
    EXPECT_EQ(client->sentSeq, fifth);
    EXPECT_TRUE(client->closed);

    const auto frames = framesAtPeer(pair);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0], "first");
    EXPECT_EQ(frames[1], "second");

    // Later frames of a closed client are dropped without another line.
    queue(*client, "late");
    testing::internal::CaptureStdout();
    server.flushOutboxes(server.clients);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(client->sentSeq, 6u);
}

TEST_F(OutboxFixture, BroadcastAndSendReachTheRightClients) {
    SocketPair a, b;
    auto first = registerClient(a);
    auto second = registerClient(b);
    const std::string text = "hello all";
    server.broadcast(text);
    EXPECT_EQ(text, "hello all");
    std::string reply = "just you";
    server.send(*second, reply);
    EXPECT_TRUE(reply.empty());

    testing::internal::CaptureStdout();
    server.broadcastDeviceList(R"({"type":"devices","inputs":[1]})");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vocari-engine] device list broadcast to 2 client(s)\n");
    EXPECT_EQ(server.devicesText, R"({"type":"devices","inputs":[1]})");
    EXPECT_EQ(server.devicesGeneration, 1u);

    server.flushOutboxes(server.clients);
    EXPECT_EQ(framesAtPeer(a), (std::vector<std::string>{"hello all", R"({"type":"devices","inputs":[1]})"}));
    EXPECT_EQ(framesAtPeer(b),
              (std::vector<std::string>{"hello all", "just you", R"({"type":"devices","inputs":[1]})"}));
}

TEST_F(OutboxFixture, DeviceListBroadcastWithoutClientsStillReplacesTheList) {
    testing::internal::CaptureStdout();
    server.broadcastDeviceList("new");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vocari-engine] device list broadcast to 0 client(s)\n");
    EXPECT_EQ(server.devicesText, "new");
    EXPECT_EQ(server.devicesGeneration, 1u);
}

TEST_F(OutboxFixture, RemoveClientTakesItOutOfBothLists) {
    SocketPair a, b;
    auto first = registerClient(a);
    auto second = registerClient(b);
    EXPECT_EQ(server.removeClient(*first), 1);
    EXPECT_EQ(server.clients, (std::vector<ClientPtr>{second}));
    EXPECT_EQ(server.sockets, (std::vector<SOCKET>{b.server}));
    EXPECT_TRUE(first->closed);
    EXPECT_FALSE(EngineServer::ClientConn::writeNow(server, *first, kOpText, "x"));
}

TEST_F(OutboxFixture, WaitForSentIsBounded) {
    SocketPair pair;
    auto client = registerClient(pair);
    const uint64_t seq = queue(*client, "never flushed");

    {
        // On a counter that stands still only a wait for nothing can return.
        ManualClock clock;
        EXPECT_FALSE(server.waitForSent(*client, seq)) << "a stopped server waits for nothing";
    }

    server.running = true;
    const auto started = Clock::now();
    EXPECT_FALSE(server.waitForSent(*client, seq));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(2090)) << "a running server waits out its deadline";

    std::thread flusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        server.flushOutboxes(server.clients);
    });
    EXPECT_TRUE(server.waitForSent(*client, seq));
    flusher.join();
    server.running = false;
}

TEST_F(OutboxFixture, OnlyTheSessionsOwnRepliesWaitForRoom) {
    SocketPair pair;
    auto client = registerClient(pair);
    // Another live thread reads this client's requests; the test thread is
    // then a broadcaster, which keeps the plain limit even while running.
    std::promise<void> release;
    std::thread session([&] { release.get_future().wait(); });
    client->sessionThread = session.get_id();
    server.running = true;
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 257; ++i) queue(*client, "f" + std::to_string(i));
    EXPECT_TRUE(client->retired);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vocari-engine] client retired: its outbox reached 256 frames (it stopped reading) -- a client that "
              "reconnects is sent everything again\n");
    server.running = false;
    release.set_value();
    session.join();
}

}  // namespace client_outbox_test
