#include "engine/server/engine_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "engine/persona/ai_availability.h"
#include "engine/base/teardown_log.h"
#include "engine/diagnostics/stream_watch.h"
#include "engine/server/client_conn.h"
#include "engine/server/ws_frames.h"
#include "tests/server/fake_mixer_control.h"
#include "tests/server/fake_rack_control.h"
#include "tests/support/console_writes.h"
#include "tests/support/manual_clock.h"
#include "tests/support/ws_test_client.h"

namespace engine_server_test {

namespace {
using Clock = std::chrono::steady_clock;

const std::string kDevices = R"({"type":"devices","inputs":[],"outputs":[]})";
const std::string kNotice = R"({"type":"no_asio"})";
const std::string kCapabilities =
    R"({"type":"capabilities","ai_available":false,"ai_reason":"runtime","ai_measured":false,"hotplug":"unknown","input_names":[]})";

// Collects the teardown log's lines.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void sink(void* context, const std::string& line) {
        auto* self = static_cast<LogLines*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(lines, {});
    }
};

template <typename Predicate>
bool waitFor(Predicate done, int timeoutMs = 3000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool hasCloseOnExec(SOCKET s) { return (::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC) != 0; }

// The local addresses of listening TCP sockets on port 9001 (hex, as /proc shows them).
std::vector<std::string> listenersOn9001(const char* table) {
    std::vector<std::string> found;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == ":2329") found.push_back(local);
    }
    return found;
}

// Text and its line end, and nothing after.
bool isOneWholeLine(const std::string& text) { return text.size() > 1 && text.find('\n') == text.size() - 1; }

struct ServerFixture : testing::Test {
    LogLines log;
    TeardownLog teardown;
    EngineServer server{9001, kDevices, kNotice, nullptr};

    void SetUp() override {
        teardown.sink = &LogLines::sink;
        teardown.sinkContext = &log;
        server.teardownLog = &teardown;
    }

    size_t socketCount() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.sockets.size();
    }
    size_t clientCount() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.clients.size();
    }
};
}  // namespace

TEST_F(ServerFixture, ListensOnLoopbackOnlyWithCloseOnExecSockets) {
    ASSERT_TRUE(server.start());
    EXPECT_EQ(listenersOn9001("/proc/net/tcp"), (std::vector<std::string>{"0100007F:2329"}));
    EXPECT_TRUE(listenersOn9001("/proc/net/tcp6").empty());
    EXPECT_TRUE(hasCloseOnExec(server.listenSocket));

    WsTestClient other;
    EXPECT_FALSE(other.connect(9001, "127.0.0.2", 0)) << "another address must not reach the server";

    WsTestClient client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(waitFor([&] { return clientCount() == 1; }));
    std::lock_guard<std::mutex> lock(server.clientsMutex);
    EXPECT_TRUE(hasCloseOnExec(server.sockets.at(0)));
}

TEST_F(ServerFixture, ABindFailureReturnsFalseAndStartsNothing) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9001);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.start());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vocari-engine] bind() failed: 98\n");
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    EXPECT_FALSE(server.acceptThread.joinable());

    teardown.begin("test");
    log.take();
    server.stop();
    EXPECT_TRUE(log.take().empty()) << "a server that never ran logs no teardown step";
    ::close(blocker);
}

TEST_F(ServerFixture, AConnectingClientGetsTheRfcAnswerThenTheDeviceListAndNotice) {
    ASSERT_TRUE(server.start());
    queryAiAvailability();  // the AI runtime's one-time line comes before what is checked
    testing::internal::CaptureStdout();
    WsTestClient client;
    ASSERT_TRUE(client.connect());
    const std::string head = client.handshake();
    EXPECT_EQ(head,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(client.readText(), kDevices);
    EXPECT_EQ(client.readText(), kCapabilities);
    EXPECT_EQ(client.readText(), kNotice);
    ASSERT_TRUE(waitFor([&] { return clientCount() == 1; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vocari-engine] client connected (clients=1) - sending device list\n");

    // Registered: a device-list broadcast now reaches it through its outbox.
    server.broadcastDeviceList(R"({"type":"devices","inputs":["new"]})");
    EXPECT_EQ(client.readText(), R"({"type":"devices","inputs":["new"]})");
}

TEST(ServerWithoutNotice, SendsOnlyTheDeviceListAndCapabilities) {
    EngineServer server{9001, kDevices, "", nullptr};
    ASSERT_TRUE(server.start());
    WsTestClient client;
    ASSERT_TRUE(client.open(9001, "http://localhost:5173"));
    EXPECT_EQ(client.readText(), kDevices);
    EXPECT_EQ(client.readText(), kCapabilities);
    WsFrame frame;
    EXPECT_FALSE(client.readFrame(frame, 200));
}

TEST_F(ServerFixture, AForeignOriginIsRefusedWithTheExact403) {
    ASSERT_TRUE(server.start());
    testing::internal::CaptureStderr();
    WsTestClient client;
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.handshake("Origin: https://example.com\r\n"),
              "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(client.waitClosed());
    ASSERT_TRUE(waitFor([&] { return socketCount() == 0; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vocari-engine] refused a WebSocket from a web page\n");
}

TEST_F(ServerFixture, AnOversizedFrameDropsThatClientAndTheServerGoesOn) {
    ASSERT_TRUE(server.start());
    WsTestClient client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(waitFor([&] { return clientCount() == 1; }));
    testing::internal::CaptureStdout();
    std::string header = "\x81\xff";
    const uint64_t length = 67108865;
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(length >> shift);
    ASSERT_TRUE(client.sendRaw(header + "mask"));
    EXPECT_TRUE(client.waitClosed());
    ASSERT_TRUE(waitFor([&] { return socketCount() == 0; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[wire] dropped a client: a message of 67108865 bytes is over the 67108864-byte limit\n"
              "[vocari-engine] client disconnected (clients=0)\n");

    WsTestClient next;
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.readText(), kDevices);
}

TEST_F(ServerFixture, PingIsAnsweredWithItsPayloadAndOtherFramesAreIgnored) {
    ASSERT_TRUE(server.start());
    WsTestClient client;
    ASSERT_TRUE(client.open());
    client.readText();
    client.readText();
    client.readText();
    ASSERT_TRUE(client.sendFrame(kOpBinary, "bin"));
    ASSERT_TRUE(client.sendFrame(kOpPong, "unasked"));
    ASSERT_TRUE(client.sendFrame(kOpContinuation, "part"));
    ASSERT_TRUE(client.sendFrame(kOpPing, "are you there", false));
    WsFrame frame;
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.opcode, kOpPong);
    EXPECT_EQ(frame.payload, "are you there");

    ASSERT_TRUE(client.sendFrame(kOpClose, ""));
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(ServerFixture, AShutdownMessageIsAcknowledgedAndRaisesTheFlag) {
    ASSERT_TRUE(server.start());
    WsTestClient client;
    ASSERT_TRUE(client.open());
    client.readText();
    client.readText();
    client.readText();
    ASSERT_TRUE(waitFor([&] { return clientCount() == 1; }));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.sendText(R"({"type":"shutdown"})"));
    EXPECT_EQ(client.readText(), R"({"type":"ack","message":"shutting down"})");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(server.shutdownRequested.load());
    ASSERT_TRUE(waitFor([&] { return socketCount() == 0; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vocari-engine] shutdown message received\n[vocari-engine] client disconnected (clients=0)\n");
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[vocari-engine] teardown begins: the shell asked");
}

TEST_F(ServerFixture, StopEndsConnectedAndHalfShakenClientsWithTheFourSteps) {
    ASSERT_TRUE(server.start());
    WsTestClient connected;
    ASSERT_TRUE(connected.open());
    WsTestClient stuck;
    ASSERT_TRUE(stuck.connect());
    ASSERT_TRUE(stuck.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    ASSERT_TRUE(waitFor([&] { return clientCount() == 1 && socketCount() == 2; }));

    teardown.begin("test");
    const auto started = Clock::now();
    server.stop();
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));

    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 5u);
    const char* steps[] = {"server: accept thread joined", "server: client threads joined",
                           "server: per-app routing stopped", "server: reconcile, level and listener threads joined"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i + 1].rfind(std::string("[vocari-engine] teardown ") + steps[i] + ": +", 0), 0u)
            << lines[i + 1];
    }
    EXPECT_TRUE(connected.waitClosed());
    EXPECT_TRUE(stuck.waitClosed());
    EXPECT_TRUE(server.clientThreads.empty());
    EXPECT_EQ(socketCount(), 0u);
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);

    server.stop();
    EXPECT_TRUE(log.take().empty()) << "a second stop writes nothing";
    WsTestClient late;
    EXPECT_FALSE(late.connect(9001, "127.0.0.1", 0));
}

TEST_F(ServerFixture, AcceptKeepsServingAfterRunningOutOfDescriptors) {
    ASSERT_TRUE(server.start());
    // The app audio listener opens the simulated machine's files once a
    // second; a file it closes while the table is full would hand accept a
    // free slot. Starting just after one of its polls leaves the test a
    // clear second.
    auto polledMs = [&] { return server.streamWatch->listenerPolledMs.load(std::memory_order_relaxed); };
    ASSERT_TRUE(waitFor([&] { return polledMs() != kNeverMs; }));
    const int64_t firstPoll = polledMs();
    ASSERT_TRUE(waitFor([&] { return polledMs() != firstPoll; }));
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    testing::internal::CaptureStderr();

    // Fill the table, then free one slot for the client's own socket.
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ::close(filler.back());
    filler.pop_back();
    WsTestClient client;
    const bool connected = client.connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));  // a few failed accepts
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(connected);

    EXPECT_EQ(client.handshake().rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_EQ(client.readText(), kDevices);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[vocari-engine] accept() failed: 24 -- retrying until it succeeds\n");
}

TEST_F(ServerFixture, ConnectionsPastThirtyTwoAreRefusedUntilAPlaceFrees) {
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(clients.back()->open()) << i;
    }
    ASSERT_TRUE(waitFor([&] { return clientCount() == 32; }));

    testing::internal::CaptureStdout();
    WsTestClient refused;
    ASSERT_TRUE(refused.connect());
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vocari-engine] refused a connection: 32 clients are connected\n");
    EXPECT_EQ(socketCount(), 32u);

    testing::internal::CaptureStdout();
    clients.back()->close();
    ASSERT_TRUE(waitFor([&] { return socketCount() == 31; }));
    WsTestClient next;
    EXPECT_TRUE(next.open());
    EXPECT_EQ(next.readText(), kDevices);
    testing::internal::GetCapturedStdout();
}

namespace {
uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

// Clients that leave while their sessions wait for a rack (a plugin child can
// hold one for seconds) give their places back at once: with every place
// taken, a new connection is let in. Each waiting session, once the rack is
// free, still handles what its client sent, then ends and sends nothing more.
TEST_F(ServerFixture, ClientsThatLeftWhileTheirSessionsWaitedForARackGiveTheirPlacesBack) {
    enum Leaving { kClose, kHalfClose, kReset };
    const std::vector<Leaving> leavings = {kClose, kHalfClose, kReset};
    FakeMixerControl mixer;
    FakeRackControl rack;
    server.control = &mixer;
    server.rack = &rack;
    ASSERT_TRUE(server.start());
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<WsTestClient>());
        ASSERT_TRUE(clients.back()->open()) << i;
    }
    ASSERT_TRUE(waitFor([&] { return clientCount() == 32; }));
    const auto connectionOf = [&](const WsTestClient& client) {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        for (const auto& conn : server.clients)
            if (conn->peerPort == localPort(client.fd())) return conn;
        return std::shared_ptr<EngineServer::ClientConn>();
    };

    // Every session of a client that leaves is held in its rack edit.
    std::unique_lock<std::mutex> rackLock(server.rackMutex);
    // Each session holds its connection until it has ended and closed its socket.
    std::vector<std::weak_ptr<EngineServer::ClientConn>> leftSessions;
    for (size_t k = 0; k < leavings.size(); ++k) {
        SCOPED_TRACE(int(leavings[k]));
        WsTestClient& leaving = *clients[k];
        ASSERT_EQ(leaving.readText(), kDevices);
        ASSERT_EQ(leaving.readText(), kCapabilities);
        ASSERT_EQ(leaving.readText(), kNotice);
        const std::shared_ptr<EngineServer::ClientConn> conn = connectionOf(leaving);
        ASSERT_NE(conn, nullptr);
        const SOCKET serverSide = conn->socket;
        leftSessions.push_back(conn);
        ASSERT_TRUE(leaving.sendRaw(
            encodeClientFrame(kOpText, R"({"type":"dsp_add_node","channel":1,"nodeId":)" + std::to_string(100 + k) +
                                           "}") +
            encodeClientFrame(kOpText, R"({"type":"ping"})")));
        if (leavings[k] == kHalfClose) ::shutdown(leaving.fd(), SHUT_WR);
        if (leavings[k] == kReset) {
            const linger reset{1, 0};
            ASSERT_EQ(::setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        }
        if (leavings[k] != kHalfClose) leaving.close();
        ASSERT_TRUE(waitFor([&] { return winsock::connectionEnded(serverSide); }));
    }

    testing::internal::CaptureStdout();
    WsTestClient next;
    const bool admitted = next.open();
    const std::string devices = admitted ? next.readText() : std::string();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(admitted) << out;
    EXPECT_EQ(devices, kDevices);
    size_t retiredLines = 0;
    for (size_t at = 0; (at = out.find("closed its connection while its session was busy", at)) != std::string::npos;
         ++at)
        ++retiredLines;
    EXPECT_EQ(retiredLines, leavings.size()) << out;

    rackLock.unlock();
    EXPECT_TRUE(waitFor([&] {
        return std::all_of(leftSessions.begin(), leftSessions.end(), [](const auto& left) { return left.expired(); });
    })) << "a session of a client that left did not end";
    const std::vector<std::string> calls = rack.takeCalls();
    for (size_t k = 0; k < leavings.size(); ++k)
        EXPECT_NE(std::find(calls.begin(), calls.end(), "addDspNode 1 0 " + std::to_string(100 + k) + " 0 0"),
                  calls.end())
            << "what a client sent before it left is still handled";
    // The half-closed client still reads: it is sent no pong, only the end.
    WsFrame frame;
    EXPECT_FALSE(clients[1]->readFrame(frame)) << frame.payload;
    server.stop();
}

TEST_F(ServerFixture, AStalledUpgradeIsLetGoAtItsTimeLimit) {
    server.handshakeTimeLimit = std::chrono::milliseconds(100);
    ASSERT_TRUE(server.start());
    WsTestClient stalled;
    ASSERT_TRUE(stalled.connect());
    ASSERT_TRUE(stalled.sendRaw("GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    EXPECT_TRUE(stalled.waitClosed());
    ASSERT_TRUE(waitFor([&] { return socketCount() == 0; }));

    WsTestClient next;
    EXPECT_TRUE(next.open());
}

// However a client leaves (a close frame, a half-close, a reset), what it sent
// before is handled: the session is held at its first node edit while fifty
// more and a mute arrive behind it, and the client leaves.
TEST(ServerDeparture, EveryRequestAClientSentBeforeLeavingIsHandled) {
    enum Leaving { kCloseFrame, kHalfClose, kReset };
    for (Leaving leaving : {kCloseFrame, kHalfClose, kReset}) {
        SCOPED_TRACE(int(leaving));
        FakeMixerControl mixer;
        FakeRackControl rack;
        EngineServer server{9001, kDevices, kNotice, nullptr};
        server.control = &mixer;
        server.rack = &rack;
        ASSERT_TRUE(server.start());
        WsTestClient client;
        ASSERT_TRUE(client.open());
        SOCKET serverSide = INVALID_SOCKET;
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(server.clientsMutex);
            if (server.clients.empty()) return false;
            serverSide = server.sockets.at(0);
            return true;
        }));

        std::unique_lock<std::mutex> rackLock(server.rackMutex);
        std::string burst;
        for (int id = 1; id <= 50; ++id)
            burst += encodeClientFrame(kOpText,
                                       R"({"type":"dsp_add_node","channel":1,"nodeId":)" + std::to_string(id) + "}");
        burst += encodeClientFrame(kOpText, R"({"type":"set_mute","channel":2,"muted":true})");
        if (leaving == kCloseFrame) burst += encodeClientFrame(kOpClose, "");
        testing::internal::CaptureStdout();
        ASSERT_TRUE(client.sendRaw(burst));
        if (leaving == kHalfClose) ::shutdown(client.fd(), SHUT_WR);
        if (leaving == kReset) {
            const linger reset{1, 0};
            ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
            client.close();
            ASSERT_TRUE(waitFor([&] { return winsock::connectionEnded(serverSide); }));
        }
        rackLock.unlock();

        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(server.clientsMutex);
            return server.sockets.empty();
        }));
        // The departure line follows the socket's removal: stopping joins the
        // session, so the line is in before the capture ends.
        server.stop();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::vector<std::string> edits = rack.takeCalls();
        EXPECT_EQ(std::count_if(edits.begin(), edits.end(),
                                [](const std::string& call) { return call.rfind("addDspNode", 0) == 0; }),
                  50);
        const std::vector<std::string> calls = mixer.takeCalls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "setMute 2 1"), calls.end());
        EXPECT_NE(out.find("[vocari-engine] client disconnected (clients=0)\n"), std::string::npos) << out;
        client.close();
    }
}

TEST(ServerStop, TheShutdownAckLeavesBeforeTheSocketsCloseEveryTime) {
    // The last flush's grace stands still: only the ack's delivery ends it.
    ManualClock clock;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EngineServer server{9001, kDevices, kNotice, nullptr};
        ASSERT_TRUE(server.start());
        WsTestClient client;
        ASSERT_TRUE(client.open());
        ASSERT_EQ(client.readText(), kDevices);
        ASSERT_EQ(client.readText(), kCapabilities);
        ASSERT_EQ(client.readText(), kNotice);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(client.sendText(R"({"type":"shutdown"})"));
        // The ack is queued before the flag rises: stop as soon as it does,
        // as main would at its next poll, with no level tick in between.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!server.shutdownRequested.load() && Clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(server.shutdownRequested.load());
        server.stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(client.readText(), R"({"type":"ack","message":"shutting down"})");
    }
}

namespace {
// Whether a write to the socket would wait for its peer to read.
bool hasNoRoom(SOCKET s) {
    pollfd entry{static_cast<int>(s), POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 0;
}

void setBufferBytes(int fd, int option, int bytes) { ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes); }
}  // namespace

// A stop while the sender of a client that stopped reading is stuck in a
// write: what is queued gets the last flush's grace and then the write is cut
// short, whether the stop shuts the socket down or the client's session,
// handed a request after the stop began, leaves on its own first. The
// socket's own send time-out is taken away, so only the stop can end that
// write, and the held clock shows how long the stop waited for it.
TEST(ServerStop, AWriteBlockedOnAClientThatStoppedReadingIsCutShort) {
    for (const bool requestDuringStop : {false, true}) {
        SCOPED_TRACE(requestDuringStop ? "its session leaves during the stop" : "it only stopped reading");
        ManualClock clock;
        EngineServer server{9001, kDevices, kNotice, nullptr};
        ASSERT_TRUE(server.start());
        WsTestClient stoppedReading;
        ASSERT_TRUE(stoppedReading.open());
        const auto registered = [&] {
            std::lock_guard<std::mutex> lock(server.clientsMutex);
            return server.clients.size();
        };
        ASSERT_TRUE(waitFor([&] { return registered() == 1; }));
        std::shared_ptr<EngineServer::ClientConn> client;
        {
            std::lock_guard<std::mutex> lock(server.clientsMutex);
            client = server.clients.front();
        }
        winsock::setSendTimeout(client->socket, 0);
        // Small buffers on both ends, so that a few frames fill them.
        constexpr int kFrameBytes = 64 * 1024;
        setBufferBytes(static_cast<int>(client->socket), SO_SNDBUF, kFrameBytes);
        setBufferBytes(stoppedReading.fd(), SO_RCVBUF, kFrameBytes);
        const auto outboxEmpty = [&] {
            std::lock_guard<std::mutex> lock(client->outboxMutex);
            return client->outbox.empty();
        };
        for (int frame = 0; frame < 1000 && !hasNoRoom(client->socket); ++frame) {
            server.send(*client, std::string(kFrameBytes, 'x'));
            waitFor(outboxEmpty);
        }
        EXPECT_TRUE(hasNoRoom(client->socket));
        // The last flush owes this one, which can never be written.
        server.send(*client, std::string(kFrameBytes, 'x'));

        testing::internal::CaptureStdout();
        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            server.stop();
            stopped = true;
        });
        EXPECT_TRUE(waitFor([&] { return !server.running.load(); }));
        if (requestDuringStop) {
            EXPECT_TRUE(stoppedReading.sendText(R"({"type":"ping"})"));
            EXPECT_TRUE(waitFor([&] { return registered() == 0; }));
        }
        int64_t heldMs = 0;
        while (!stopped.load() && heldMs <= 2 * kNotReadingAfter.count()) {
            TestClock::advanceMs(kLastFlushGrace.count());
            heldMs += kLastFlushGrace.count();
            waitFor([&] { return stopped.load(); }, 1000);
        }
        // Frees the stop where it would otherwise wait for good.
        if (!stopped.load()) winsock::shutdown(client->socket, SD_BOTH);
        stopping.join();
        testing::internal::GetCapturedStdout();
        EXPECT_LT(heldMs, kNotReadingAfter.count()) << "the stop waited for the blocked write";
    }
}

// A session prints its client's departure from its own thread while the
// shut-down prints its steps: on the engine's unbuffered console, a line
// whose end left in a second write could have the departure glued to it.
// Each line must leave in one write, whichever way the shut-down was asked for.
TEST(ServerStop, EveryLineOfAShutDownLeavesInOneWriteOfItsOwn) {
    enum Asked { kShutdownMessage, kStopWithTheClientConnected };
    for (Asked asked : {kShutdownMessage, kStopWithTheClientConnected}) {
        SCOPED_TRACE(int(asked));
        TeardownLog teardown;  // no sink: its lines go to standard output, as the engine's do
        EngineServer server{9001, kDevices, kNotice, nullptr};
        server.teardownLog = &teardown;
        ASSERT_TRUE(server.start());
        WsTestClient client;
        ASSERT_TRUE(client.open());
        ASSERT_EQ(client.readText(), kDevices);
        ASSERT_EQ(client.readText(), kCapabilities);
        ASSERT_EQ(client.readText(), kNotice);

        ConsoleWrites writes;
        if (asked == kShutdownMessage) {
            EXPECT_TRUE(client.sendText(R"({"type":"shutdown"})"));
            EXPECT_EQ(client.readText(), R"({"type":"ack","message":"shutting down"})");
            EXPECT_TRUE(client.waitClosed());
        } else {
            teardown.begin("interrupted");
        }
        server.stop();
        const std::vector<std::string> records = writes.finish();

        for (const std::string& record : records) EXPECT_TRUE(isOneWholeLine(record)) << '"' << record << '"';
        EXPECT_NE(std::find(records.begin(), records.end(), "[vocari-engine] client disconnected (clients=0)\n"),
                  records.end());
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& record) {
            return record.rfind("[vocari-engine] teardown server: client threads joined: +", 0) == 0;
        }));
    }
}

// Another thread's broadcasts land in the outbox while the burst's replies
// fill it; none of them may make the reading client look like one that stopped.
TEST_F(ServerFixture, ABurstOfRepliesReachesAClientThatKeepsReading) {
    ASSERT_TRUE(server.start());
    WsTestClient client;
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(waitFor([&] { return clientCount() == 1; }));
    client.readText();
    client.readText();
    client.readText();

    // Far more replies than the outbox holds, asked for faster than a level
    // tick. A burst is sent again until broadcasts landed among its replies:
    // on a loaded machine the broadcaster may not run while one is answered.
    const int requests = 1000;
    std::string burst;
    for (int i = 0; i < requests; ++i) burst += encodeClientFrame(kOpText, R"({"type":"ping"})");
    testing::internal::CaptureStdout();
    std::atomic<bool> bursting{true};
    std::thread broadcaster([&] {
        while (bursting.load()) {
            server.broadcast(R"({"type":"notice"})");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int pongs = requests, between = 0;
    for (int round = 0; round < 20 && pongs == requests && between == 0; ++round) {
        if (!client.sendRaw(burst)) break;
        pongs = 0;
        for (int notices = 0; pongs < requests;) {
            const std::string text = client.readText();
            if (text == R"({"type":"pong"})") {
                ++pongs;
                between += notices;
                notices = 0;
            } else if (text == R"({"type":"notice"})") {
                notices += pongs > 0 ? 1 : 0;
            } else {
                break;
            }
        }
    }
    bursting.store(false);
    broadcaster.join();
    EXPECT_EQ(pongs, requests);
    EXPECT_GT(between, 0) << "no broadcast came between the replies of 20 bursts";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace engine_server_test
