// One client that misbehaves over a real socket (stops reading, stalls in its
// upgrade, stops half-way through a frame) must never cost another client
// its messages, its connection or its place.
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/ws_frames.h"
#include "tests/support/manual_clock.h"
#include "tests/support/output_capture.h"
#include "tests/support/peak_resident.h"
#include "tests/support/wait_for.h"
#include "tests/support/ws_test_client.h"

namespace client_isolation_test {

namespace {
constexpr std::chrono::seconds kPatience{10};
constexpr int kPatienceMs = int(std::chrono::milliseconds(kPatience).count());

const std::string kDevices = R"({"type":"devices","inputs":[],"outputs":[]})";

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

using ClientPtr = std::shared_ptr<EngineServer::ClientConn>;

struct Isolation : testing::Test {
    EngineServer server{9001, kDevices, "", nullptr};

    size_t clientCount() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.clients.size();
    }

    // Opens a client and reads its connect messages (the device list and the capabilities).
    std::unique_ptr<WsTestClient> connected() {
        auto client = std::make_unique<WsTestClient>();
        if (!client->open() || client->readText() != kDevices || client->readText().empty()) return nullptr;
        return client;
    }

    // connected(), once the server has registered it; `record` is then the server's side of it.
    std::unique_ptr<WsTestClient> registered(ClientPtr& record) {
        const size_t before = clientCount();
        auto client = connected();
        if (!client || !waitFor([&] { return clientCount() == before + 1; }, kPatience)) return nullptr;
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        record = server.clients.back();
        return client;
    }
};

// Reads text messages until `wanted` relays of the published topic came, or a read fails.
int relaysRead(WsTestClient& client, int wanted) {
    int relays = 0;
    while (relays < wanted) {
        const std::string text = client.readText(5000);
        if (text.empty()) break;
        if (text.find(R"("topic":"flood")") != std::string::npos) ++relays;
    }
    return relays;
}

// More than a relay adds around its publication's blob.
constexpr size_t kRelayWrapping = 1024;

// Retired, or with no room for one more relay of a blob of this size.
bool retiredOrFull(EngineServer::ClientConn& client, size_t blobBytes) {
    std::lock_guard<std::mutex> lock(client.outboxMutex);
    return client.retired || !client.hasRoomFor(blobBytes + kRelayWrapping);
}

// Clients that stopped reading, in registration order: a broadcast that
// fills one's outbox waits there, and the clock then moves on to show that
// it stopped reading. The next ones' frames have waited as long by then.
bool ageUntilNotReading(const std::vector<ClientPtr>& stopped, size_t blobBytes) {
    for (const ClientPtr& client : stopped) {
        if (!waitFor([&] { return retiredOrFull(*client, blobBytes); }, kPatience)) return false;
        bool retired = false;
        {
            std::lock_guard<std::mutex> lock(client->outboxMutex);
            retired = client->retired;
        }
        if (!retired) TestClock::advanceMs(kNotReadingAfter.count());
    }
    return true;
}

std::string publication(int i, size_t blobBytes) {
    return R"({"type":"app_publish","topic":"flood","data":{"blob":")" + std::string(blobBytes, 'x') + R"(","n":)" +
           std::to_string(i) + "}}";
}
}  // namespace

// Far more is broadcast than a socket holds while its client does not read:
// the readers get every message and stay connected, and only the client that
// stopped reading is retired.
TEST_F(Isolation, AClientThatStopsReadingCostsTheOthersNothing) {
    ManualClock clock;
    ASSERT_TRUE(server.start());
    ClientPtr stoppedRecord, ignored;
    auto stopped = registered(stoppedRecord);
    auto reader = registered(ignored);
    auto publisher = registered(ignored);
    ASSERT_TRUE(stopped && reader && publisher);

    constexpr int kPublishes = 600;
    testing::internal::CaptureStdout();
    std::atomic<int> readerGot{0}, publisherGot{0};
    std::thread readerThread([&] { readerGot = relaysRead(*reader, kPublishes); });
    std::thread publisherEcho([&] { publisherGot = relaysRead(*publisher, kPublishes); });
    std::atomic<int> sent{0};
    constexpr size_t kBlob = 30000;
    // Each publication changes the topic's data, so each is relayed to every client.
    std::thread publishing([&] {
        while (sent < kPublishes && publisher->sendText(publication(sent, kBlob))) ++sent;
    });
    const bool aged = ageUntilNotReading({stoppedRecord}, kBlob);
    publishing.join();
    readerThread.join();
    publisherEcho.join();
    EXPECT_TRUE(aged);
    EXPECT_EQ(sent.load(), kPublishes);
    EXPECT_EQ(readerGot.load(), kPublishes);
    EXPECT_EQ(publisherGot.load(), kPublishes);

    // The client that stopped reading is let go in its own time; the readers stay.
    const bool stoppedLetGo = waitFor([&] { return clientCount() == 2; }, kPatience);
    const bool readerAnswered = reader->sendText(R"({"type":"ping"})") && reader->readText() == R"({"type":"pong"})";
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stoppedLetGo);
    EXPECT_TRUE(readerAnswered);
    EXPECT_EQ(countOf(out, "[vocari-engine] client retired: "), 1u) << out;
}

// A client's burst of requests, each broadcast to every client, goes at the
// pace of the clients that read them: a reader whose outbox the burst fills
// is not let go for it, and it and the sender get every message, which never
// wait past the outbox's bounds.
TEST_F(Isolation, ABurstOfBroadcastsLetsNoReadingClientGo) {
    ManualClock clock;  // no client ages into not reading: only the pacing keeps the reader
    ASSERT_TRUE(server.start());
    ClientPtr readerRecord, ignored;
    auto reader = registered(readerRecord);
    auto publisher = registered(ignored);
    ASSERT_TRUE(reader && publisher);

    // Many more relays than the sockets hold, each small enough that the
    // outbox fills by its count of frames.
    constexpr int kPublishes = 8000;
    constexpr size_t kBlob = 3000;
    testing::internal::CaptureStdout();
    std::atomic<int> readerGot{0}, publisherGot{0};
    std::thread readerThread([&] {
        // It reads nothing until the burst has filled its outbox (or retired it).
        waitFor([&] { return retiredOrFull(*readerRecord, kBlob); }, kPatience);
        readerGot = relaysRead(*reader, kPublishes);
    });
    std::thread publisherEcho([&] { publisherGot = relaysRead(*publisher, kPublishes); });
    int sent = 0;
    while (sent < kPublishes && publisher->sendText(publication(sent, kBlob))) ++sent;
    readerThread.join();
    publisherEcho.join();
    EXPECT_EQ(sent, kPublishes);
    EXPECT_EQ(readerGot.load(), kPublishes);
    EXPECT_EQ(publisherGot.load(), kPublishes);
    {
        std::lock_guard<std::mutex> lock(readerRecord->outboxMutex);
        EXPECT_LE(readerRecord->peakFrames, kOutboxLimit);
        EXPECT_LE(readerRecord->peakBytes, kOutboxByteLimit);
    }
    const bool readerAnswered = reader->sendText(R"({"type":"ping"})") && reader->readText() == R"({"type":"pong"})";
    EXPECT_TRUE(readerAnswered);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "[vocari-engine] client retired: "), 0u) << out.substr(0, 2000);
}

// Clients that never read, sent broadcasts as large as a relay may be, hold
// a bounded outbox each until they are let go, and what was queued for them
// goes back to the system once they are gone.
TEST_F(Isolation, ClientsThatStopReadingHoldBoundedMemoryAndGiveItBack) {
    ManualClock clock;
    ASSERT_TRUE(server.start());
    ClientPtr ignored;
    auto publisher = registered(ignored);
    ASSERT_TRUE(publisher);
    constexpr int kStopped = 8;
    std::vector<std::unique_ptr<WsTestClient>> stopped;
    std::vector<ClientPtr> stoppedRecords(kStopped);
    for (int i = 0; i < kStopped; ++i) {
        stopped.push_back(registered(stoppedRecords[size_t(i)]));
        ASSERT_TRUE(stopped.back()) << i;
    }

    constexpr int kPublishes = 200;
    constexpr size_t kBlob = 60000;
    const long before = residentKb();
    resetPeakResident();
    testing::internal::CaptureStdout();
    std::atomic<int> publisherGot{0}, sent{0};
    std::thread publisherEcho([&] { publisherGot = relaysRead(*publisher, kPublishes); });
    std::thread publishing([&] {
        while (sent < kPublishes && publisher->sendText(publication(sent, kBlob))) ++sent;
    });
    const bool aged = ageUntilNotReading(stoppedRecords, kBlob);
    publishing.join();
    publisherEcho.join();
    EXPECT_TRUE(aged);
    EXPECT_EQ(sent.load(), kPublishes);
    EXPECT_EQ(publisherGot.load(), kPublishes);
    EXPECT_TRUE(waitFor([&] { return clientCount() == 1; }, kPatience));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "[vocari-engine] client retired: "), size_t(kStopped)) << out.substr(0, 2000);

    // Each client that stopped held its outbox and the batch its sender was
    // stuck writing; the rest is the publisher's traffic.
    constexpr long kHeldKb = long(kStopped * 2 * (kOutboxByteLimit + kBlob) / 1024);
    constexpr long kTrafficKb = 8 * 1024;
    const long peakGrowthKb = peakResidentKb() - before;
    EXPECT_LT(peakGrowthKb, kHeldKb + kTrafficKb);
    // Their sessions give the memory back as they end, just after they leave the list.
    EXPECT_TRUE(waitFor([&] { return residentKb() < before + kTrafficKb; }, kPatience))
        << "resident grew by " << (residentKb() - before) / 1024 << " MB, at its peak by " << peakGrowthKb / 1024
        << " MB";
}

// Stalled upgrades have places of their own: when they are all taken, the
// oldest is let go, so a fresh client always gets through.
TEST_F(Isolation, FortyStalledUpgradesDoNotKeepAFreshClientOut) {
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<WsTestClient>> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(stalled.back()->connect()) << i;
        ASSERT_TRUE(stalled.back()->sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << i;
    }
    testing::internal::CaptureStdout();
    for (int round = 0; round < 3; ++round) {
        auto fresh = connected();
        ASSERT_TRUE(fresh) << round;
        ASSERT_TRUE(fresh->sendText(R"({"type":"ping"})"));
        EXPECT_EQ(fresh->readText(), R"({"type":"pong"})");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(countOf(out, "refused a connection"), 0u) << out;
    EXPECT_GT(countOf(out, "[vocari-engine] let go of the oldest connection still upgrading: 16 were upgrading"), 0u);
}

namespace {
constexpr int kReconnecting = 40;
const std::string kStalledUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Upgrades that stall, each opened again as soon as the server lets it go,
// until `flooding` ends; counts the times they were let go.
void floodWithStalledUpgrades(const std::atomic<bool>& flooding, std::atomic<int>& letGo) {
    std::vector<std::unique_ptr<WsTestClient>> stalled(kReconnecting);
    const auto stall = [](std::unique_ptr<WsTestClient>& client) {
        client = std::make_unique<WsTestClient>();
        if (client->connect()) client->sendRaw(kStalledUpgrade);
    };
    for (auto& client : stalled) stall(client);
    while (flooding.load()) {
        std::vector<pollfd> fds;
        for (auto& client : stalled) fds.push_back({client->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < stalled.size(); ++i) {
            if (fds[i].revents == 0 || !stalled[i]->waitClosed(0)) continue;
            ++letGo;
            stall(stalled[i]);
        }
    }
}
}  // namespace

// Stalled upgrades that reconnect as soon as they are let go keep every
// upgrade place busy: the console shows one line for it while the clock
// stands still and the count once a second has passed, and fresh clients
// that come meanwhile all get through.
TEST_F(Isolation, UpgradesThatReconnectWhenLetGoFloodNeitherTheConsoleNorFreshClients) {
    ManualClock clock;
    ASSERT_TRUE(server.start());
    OutputCapture capture;
    std::atomic<bool> flooding{true};
    std::atomic<int> letGo{0};
    std::thread flood(floodWithStalledUpgrades, std::cref(flooding), std::ref(letGo));
    const bool turningOver = waitFor([&] { return letGo.load() >= kReconnecting; }, kPatience);

    constexpr int kFresh = 30;
    std::atomic<int> answered{0};
    std::vector<std::thread> fresh;
    for (int i = 0; i < kFresh; ++i) {
        fresh.emplace_back([&] {
            auto client = connected();
            if (client && client->sendText(R"({"type":"ping"})") && client->readText() == R"({"type":"pong"})")
                ++answered;
        });
    }
    for (std::thread& thread : fresh) thread.join();
    flooding = false;
    flood.join();
    EXPECT_TRUE(turningOver);
    EXPECT_EQ(answered.load(), kFresh);
    const std::string line = "[vocari-engine] let go of the oldest connection still upgrading: 16 were upgrading";
    EXPECT_EQ(countOf(capture.out(), line + "\n"), 1u) << capture.out().substr(0, 2000);

    TestClock::advanceMs(1000);
    EXPECT_TRUE(waitFor([&] { return capture.out().find(line + " (") != std::string::npos; }, kPatience));
    EXPECT_EQ(countOf(capture.out(), line), 2u);
}

// A process that reconnects as soon as it is refused, while every client
// place is taken: the console shows one line for it while the clock stands
// still, and the count of the rest once a second has passed.
TEST_F(Isolation, ReconnectsAtTheClientLimitFoldIntoOneLineASecond) {
    ManualClock clock;
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<WsTestClient>> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(connected());
        ASSERT_TRUE(held.back()) << i;
    }
    ASSERT_TRUE(waitFor([&] { return clientCount() == 32; }, kPatience));
    OutputCapture capture;
    constexpr int kTries = 300;
    for (int i = 0; i < kTries; ++i) {
        WsTestClient refused;
        ASSERT_TRUE(refused.connect()) << i;
        ASSERT_TRUE(refused.waitClosed(kPatienceMs)) << i;
    }
    const std::string line = "[vocari-engine] refused a connection: 32 clients are connected";
    EXPECT_EQ(countOf(capture.out(), line + "\n"), 1u) << capture.out().substr(0, 2000);

    TestClock::advanceMs(1000);
    const std::string count = line + " (" + std::to_string(kTries - 1) + " times since the last such line)\n";
    EXPECT_TRUE(waitFor([&] { return capture.out().find(count) != std::string::npos; }, kPatience))
        << capture.out().substr(0, 2000);
    EXPECT_EQ(countOf(capture.out(), line), 2u);
}

namespace {
// Bytes the process's heap has handed out and not had back, in every arena.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
}  // namespace

// A session keeps its frame buffer for the next frame only while it is small:
// a client that once sent a large frame and then stays does not keep its size.
TEST_F(Isolation, AClientKeepsNoLargeFrameBufferOnceTheFrameIsHandled) {
    ASSERT_TRUE(server.start());
    constexpr int kClients = 3;
    constexpr size_t kFrame = size_t(4) << 20;
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connected());
        ASSERT_TRUE(clients.back()) << i;
    }
    ASSERT_TRUE(waitFor([&] { return clientCount() == size_t(kClients); }, kPatience));
    const size_t before = heapInUse();
    for (auto& client : clients) {
        ASSERT_TRUE(client->sendText(R"({"type":"ping","pad":")" + std::string(kFrame, 'p') + "\"}"));
        EXPECT_EQ(client->readText(kPatienceMs), R"({"type":"pong"})");
        // Its answer shows that the large frame's turn of the read loop is over.
        ASSERT_TRUE(client->sendText(R"({"type":"ping"})"));
        EXPECT_EQ(client->readText(kPatienceMs), R"({"type":"pong"})");
    }
    const size_t after = heapInUse();
    EXPECT_LT(after, before + kFrame) << "grew by " << (int64_t(after) - int64_t(before)) / 1024 << " kB";
}

// A client may stay silent between frames as long as it likes, but one that
// stops inside a frame is dropped once its bytes stop for the stall limit.
TEST_F(Isolation, AFrameThatStopsHalfWayDropsItsClientAndSilenceBetweenFramesDoesNot) {
    server.frameStallLimit = std::chrono::milliseconds(1000);
    ASSERT_TRUE(server.start());
    auto idle = connected();
    auto stuck = connected();
    ASSERT_TRUE(idle && stuck);
    ASSERT_TRUE(waitFor([&] { return clientCount() == 2; }, kPatience));

    testing::internal::CaptureStdout();
    const std::string frame = encodeClientFrame(kOpText, R"({"type":"ping","padding":")" + std::string(200, ' ') + "\"}");
    ASSERT_TRUE(stuck->sendRaw(frame.substr(0, 40)));
    EXPECT_TRUE(stuck->waitClosed(10000));
    ASSERT_TRUE(waitFor([&] { return clientCount() == 1; }, kPatience));
    // The departure's own line may still be on its way.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("[wire] dropped a client: a frame stopped arriving for 1000 ms\n", 0),
              0u);

    // The idle client has been silent for longer than the limit all along.
    ASSERT_TRUE(idle->sendText(R"({"type":"ping"})"));
    EXPECT_EQ(idle->readText(), R"({"type":"pong"})");
    // A frame whose bytes keep coming, however slowly, is read whole.
    for (size_t at = 0; at < frame.size(); at += 50) {
        ASSERT_TRUE(idle->sendRaw(frame.substr(at, 50)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(idle->readText(), R"({"type":"pong"})");
}

}  // namespace client_isolation_test
