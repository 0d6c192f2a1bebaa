#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>

#include "engine/server/client_conn.h"
#include "engine/server/ws_frames.h"
#include "tests/server/socket_pair.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_for.h"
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

    // Queues frames of `kFiller` as a thread that may not wait until a small
    // frame finds no room where the client sessions queue (they stop short of
    // the bounds), or until the bounds themselves are reached; how many.
    static constexpr const char* kFiller = "waiting";
    size_t fill(EngineServer::ClientConn& client, bool toTheBounds) {
        for (size_t i = 0; i < kOutboxLimit; ++i) {
            {
                std::lock_guard<std::mutex> lock(client.outboxMutex);
                if (!toTheBounds && !client.hasRoomFor(64)) return i;
            }
            queue(client, kFiller);
        }
        return kOutboxLimit;
    }

    static bool lastQueuedIs(EngineServer::ClientConn& client, const std::string& type) {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        return !client.outbox.empty() && client.outbox.back().payload.find("\"type\":\"" + type + "\"") != std::string::npos;
    }

    static bool isRetired(EngineServer::ClientConn& client) {
        std::lock_guard<std::mutex> lock(client.outboxMutex);
        return client.retired;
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

namespace {
std::string notReadingLine(size_t frames, size_t bytes) {
    return "[vocari-engine] client retired: the client from port 0 took nothing from its outbox for 2000 ms while " +
           std::to_string(frames) + " frames of " + std::to_string(bytes) +
           " bytes waited (it stopped reading) -- a client that reconnects is sent everything again\n";
}

std::string noRoomLine(size_t frames, size_t bytes) {
    return "[vocari-engine] client retired: the client from port 0 left no room in its outbox (" +
           std::to_string(frames) + " frames of " + std::to_string(bytes) +
           " bytes waiting) for a frame that cannot wait -- a client that reconnects is sent everything again\n";
}

struct FullOutbox {
    const char* name;
    size_t frames;
    size_t frameBytes;
};

const FullOutbox kFullOutboxes[] = {
    {"by frames", kOutboxLimit, 10},
    {"by bytes", 16, kOutboxByteLimit / 16},
    {"by bytes, short of the bound", 15, kOutboxByteLimit / 15 - 1},
};
}  // namespace

// Full by either bound, an outbox has no room for a frame of a thread that
// may not wait: that frame retires the client at once, with its line, once,
// and what waits never passes the bounds. The next flush drops what was
// queued and shuts the socket down.
TEST_F(OutboxFixture, AFrameThatCannotWaitRetiresTheClientWhoseOutboxIsAtItsBounds) {
    for (const FullOutbox& full : kFullOutboxes) {
        SCOPED_TRACE(full.name);
        ManualClock clock;  // the client never ages into not reading
        SocketPair pair;
        auto client = registerClient(pair);
        const std::string frame(full.frameBytes, 'f');
        testing::internal::CaptureStdout();
        for (size_t i = 0; i < full.frames; ++i) queue(*client, frame);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(client->retired);

        testing::internal::CaptureStdout();
        const uint64_t retiring = queue(*client, frame);
        EXPECT_EQ(queue(*client, frame), retiring + 1) << "sequence numbers go on after retirement";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), noRoomLine(full.frames, full.frames * full.frameBytes));
        EXPECT_TRUE(client->retired);
        EXPECT_EQ(client->outbox.size(), full.frames);
        EXPECT_LE(client->peakFrames, kOutboxLimit);
        EXPECT_LE(client->peakBytes, kOutboxByteLimit);
        EXPECT_EQ(server.outboxFramesDropped.load(), 0u);

        testing::internal::CaptureStdout();
        server.flushOutboxes(server.clients);
        server.flushOutboxes(server.clients);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(pair.readPeer(100), "");
        EXPECT_TRUE(peerSeesEnd(pair));
        EXPECT_TRUE(client->closed);
        EXPECT_EQ(client->droppedBytes, full.frames * full.frameBytes);
        EXPECT_TRUE(server.waitForSent(*client, retiring + 1));
        server.removeClient(*client);
    }
}

// A client session's frame waits while the outbox has no room for it, short
// of the part kept for frames that may not wait; once a frame has waited in
// the outbox for the not-reading time, the waiting one retires the client.
TEST_F(OutboxFixture, ASessionsFrameWaitsForRoomUntilTheClientIsFoundNotToRead) {
    ManualClock clock;
    server.running = true;  // queuing is paced only while the server runs
    SocketPair pair;
    auto client = registerClient(pair);
    const size_t waiting = fill(*client, false);
    const size_t waitingBytes = waiting * std::string(kFiller).size();
    ASSERT_LT(waiting, kOutboxLimit);
    std::atomic<bool> queued{false};
    testing::internal::CaptureStdout();
    std::thread session([&] {
        const PacedQueuing paced;
        queue(*client, "held");
        queued = true;
    });
    TestClock::advanceMs(kNotReadingAfter.count() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(queued.load()) << "it waits while the client may still be reading";
    TestClock::advanceMs(1);
    EXPECT_TRUE(waitFor([&] { return queued.load(); }));
    session.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), notReadingLine(waiting, waitingBytes));
    EXPECT_TRUE(isRetired(*client));
    EXPECT_EQ(client->outbox.size(), waiting);
    server.running = false;
}

namespace {
std::string meterText(const char* type, int n) {
    return "{\"type\":\"" + std::string(type) + "\",\"n\":" + std::to_string(n) + "}";
}
}  // namespace

// Meter readings stop short of the part kept for frames that may not wait:
// where they find no room a reading takes the place of the stale ones of
// its kind, keeping the outbox's age; one with no stale reading to replace,
// or whose bytes would not fit in their place, is dropped and counted. A
// flush then finishes the sequence numbers of what was replaced or dropped.
TEST_F(OutboxFixture, AFullOutboxKeepsTheNewestMeterReadingOfEachKind) {
    constexpr size_t kShared = kOutboxLimit - kOutboxKeptFrames;
    ManualClock clock;
    SocketPair pair;
    auto client = registerClient(pair);
    sendMeter(server, *client, MeterFrame::levels, meterText("levels", 1));
    sendMeter(server, *client, MeterFrame::stats, meterText("output_stats", 1));
    for (size_t i = 2; i < kShared; ++i) queue(*client, "r");
    TestClock::advanceMs(10);
    sendMeter(server, *client, MeterFrame::levels, meterText("levels", 2));
    sendMeter(server, *client, MeterFrame::levels, meterText("levels", 3));
    sendMeter(server, *client, MeterFrame::momentary, meterText("output_momentary", 1));
    sendMeter(server, *client, MeterFrame::stats, meterText("output_stats", 2) + std::string(kOutboxByteLimit, ' '));
    EXPECT_EQ(server.outboxFramesDropped.load(), 2u) << "the momentary reading and the stats too large to fit";
    ASSERT_EQ(client->outbox.size(), kShared);
    EXPECT_EQ(client->outbox.back().payload, meterText("levels", 3));
    EXPECT_EQ(client->outbox.front().payload, meterText("output_stats", 1));

    // The age still runs from the first frame: the client has taken nothing.
    TestClock::advanceMs(kNotReadingAfter.count() - 10);
    testing::internal::CaptureStdout();
    sendMeter(server, *client, MeterFrame::levels, meterText("levels", 4));
    EXPECT_TRUE(client->retired);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("[vocari-engine] client retired: "), 0u);
    server.removeClient(*client);

    // A reading client: what was replaced or dropped counts as finished, and
    // a frame that may not wait still finds room after the readings.
    SocketPair second;
    auto reader = registerClient(second);
    for (size_t i = 0; i < kShared - 1; ++i) queue(*reader, "r");
    sendMeter(server, *reader, MeterFrame::levels, meterText("levels", 5));
    sendMeter(server, *reader, MeterFrame::levels, meterText("levels", 6));
    queue(*reader, "owed");
    sendMeter(server, *reader, MeterFrame::momentary, meterText("output_momentary", 2));
    ASSERT_EQ(reader->outbox.size(), kShared + 1);
    const uint64_t dropped = reader->queuedSeq;
    server.flushOutboxes(server.clients);
    const auto frames = framesAtPeer(second);
    ASSERT_EQ(frames.size(), kShared + 1);
    EXPECT_EQ(frames[kShared - 1], meterText("levels", 6));
    EXPECT_EQ(frames.back(), "owed");
    EXPECT_EQ(reader->sentSeq, dropped);
    EXPECT_TRUE(server.waitForSent(*reader, dropped));
}

// Age counts from the oldest frame still waiting: a client whose outbox was
// taken is not found to stop reading however long ago it was sent its first.
TEST_F(OutboxFixture, AnOutboxTheSenderTookIsYoungAgain) {
    ManualClock clock;
    SocketPair pair;
    auto client = registerClient(pair);
    for (size_t i = 0; i < kOutboxLimit; ++i) queue(*client, "f");
    TestClock::advanceMs(kNotReadingAfter.count() * 2);
    server.flushOutboxes(server.clients);
    EXPECT_EQ(framesAtPeer(pair).size(), kOutboxLimit);
    for (size_t i = 0; i < kOutboxLimit; ++i) queue(*client, "g");
    // A reading that finds no room would retire a client found not to read.
    sendMeter(server, *client, MeterFrame::levels, "{}");
    EXPECT_FALSE(client->retired);
    EXPECT_EQ(client->outbox.size(), kOutboxLimit);
}

TEST_F(OutboxFixture, AWriteFailureDropsTheRestOfTheBatch) {
    SocketPair pair;
    winsock::setSendTimeout(pair.server, 100);
    auto client = registerClient(pair);
    queue(*client, "first");
    queue(*client, "second");
    // Far more than the socket takes while the peer does not read, and still
    // within the outbox's bound with the others.
    const std::string big(kOutboxByteLimit - 64, 'x');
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

// The hot-plug thread waits for no client, and every client is owed the new
// list: one whose outbox the client sessions filled as far as they queue
// gets it after what waits there; one whose outbox is at its bounds is
// retired, once, and the others still get the frame.
TEST_F(OutboxFixture, ADeviceListReachesEachClientOrRetiresOneWithNoRoomForIt) {
    ManualClock clock;  // no client ages into not reading
    SocketPair emptyPair, slowPair, fullPair;
    auto empty = registerClient(emptyPair);
    auto slow = registerClient(slowPair);
    auto full = registerClient(fullPair);
    const size_t slowWaiting = fill(*slow, false);
    ASSERT_EQ(fill(*full, true), kOutboxLimit);
    const std::string devices = R"({"type":"devices","inputs":["new"]})";

    testing::internal::CaptureStdout();
    server.broadcastDeviceList(devices);
    server.broadcastDeviceList(devices);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              noRoomLine(kOutboxLimit, kOutboxLimit * std::string(kFiller).size()) +
                  "[vocari-engine] device list broadcast to 3 client(s)\n"
                  "[vocari-engine] device list broadcast to 3 client(s)\n");
    EXPECT_TRUE(full->retired);
    EXPECT_FALSE(slow->retired);
    EXPECT_LE(slow->outbox.size(), kOutboxLimit);

    server.flushOutboxes(server.clients);
    EXPECT_EQ(framesAtPeer(emptyPair), (std::vector<std::string>{devices, devices}));
    const auto slowFrames = framesAtPeer(slowPair);
    ASSERT_EQ(slowFrames.size(), slowWaiting + 2);
    EXPECT_EQ(slowFrames[slowWaiting - 1], kFiller);
    EXPECT_EQ(slowFrames[slowWaiting], devices);
    EXPECT_EQ(slowFrames[slowWaiting + 1], devices);
    EXPECT_EQ(framesAtPeer(fullPair), std::vector<std::string>{});
    EXPECT_TRUE(peerSeesEnd(fullPair));
}

// Per-app routing announces each change of the application list from its
// own worker, which waits for no client either: as with the device list.
TEST_F(OutboxFixture, AnAppsChangeReachesEachClientOrRetiresOneWithNoRoomForIt) {
    server.startAppRouting();
    ASSERT_TRUE(server.appRouting);
    // Its first list, published as it starts, reaches no client yet.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.appsGeneration > 0;
    }));
    SocketPair slowPair, fullPair;
    auto slow = registerClient(slowPair);
    auto full = registerClient(fullPair);
    const size_t slowWaiting = fill(*slow, false);
    ASSERT_EQ(fill(*full, true), kOutboxLimit);

    testing::internal::CaptureStdout();
    server.appRouting->noteChannelInput(2, "{0.0.1.00000000}.{mic}");
    const bool reached = waitFor([&] { return lastQueuedIs(*slow, "apps_changed") && isRetired(*full); });
    server.appRouting->stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reached) << "the slow client has its change and the full one is retired";
    EXPECT_FALSE(isRetired(*slow));
    EXPECT_NE(out.find(noRoomLine(kOutboxLimit, kOutboxLimit * std::string(kFiller).size())), std::string::npos) << out;

    server.flushOutboxes(server.clients);
    const auto slowFrames = framesAtPeer(slowPair);
    ASSERT_GT(slowFrames.size(), slowWaiting);
    EXPECT_EQ(slowFrames[slowWaiting - 1], kFiller);
    EXPECT_EQ(slowFrames[slowWaiting].find(R"({"apps":)"), 0u) << slowFrames[slowWaiting];
    EXPECT_TRUE(peerSeesEnd(fullPair));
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

}  // namespace client_outbox_test
