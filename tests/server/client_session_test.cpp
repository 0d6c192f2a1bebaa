// The session over a real socket: the connect sequence, requests reaching
// every client, and a connection that survives bad requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/persona/ai_availability.h"
#include "engine/routing/app_routing.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/ws_frames.h"
#include "tests/server/fake_mixer_control.h"
#include "tests/support/output_capture.h"
#include "tests/support/wait_for.h"
#include "tests/support/ws_test_client.h"

namespace client_session_test {

namespace {
const std::string kDevices = R"({"type":"devices","inputs":[],"outputs":[]})";
const std::string kNotice = R"({"message":"No ASIO drivers found.","type":"no_asio"})";
const std::string kCapabilities =
    R"({"type":"capabilities","ai_available":false,"ai_reason":"runtime","ai_measured":false,"hotplug":"active","input_names":[]})";

// What the hot-plug state throws while a client connects: nothing, a
// standard exception, or something else.
enum class SetUpFailure { kNone, kStandard, kOther };

struct SessionFixture : testing::Test {
    FakeMixerControl fake;
    std::atomic<SetUpFailure> setUpFailure{SetUpFailure::kNone};
    // The level thread builds capabilities too; only a session's set-up may fail.
    std::atomic<std::thread::id> levelThread{};
    EngineServer server{9001, kDevices, kNotice, nullptr};  // stopped before what its hook reads goes

    void SetUp() override {
        server.control = &fake;
        server.hotplugStateHook = [this] {
            const SetUpFailure failure = setUpFailure.load();
            if (failure != SetUpFailure::kNone && std::this_thread::get_id() != levelThread.load()) {
                if (failure == SetUpFailure::kStandard) throw std::runtime_error("no hot-plug state");
                throw 7;
            }
            return std::string("active");
        };
        ASSERT_TRUE(server.start());
        levelThread = server.levelThread.get_id();
    }
    size_t clientCount() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.clients.size();
    }
    size_t socketCount() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.sockets.size();
    }
    bool waitForClients(size_t n) {
        for (int i = 0; i < 600 && clientCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return clientCount() == n;
    }
    // Opens a client and reads its three connect messages.
    void connect(WsTestClient& client) {
        ASSERT_TRUE(client.open());
        ASSERT_EQ(client.readText(), kDevices);
        ASSERT_EQ(client.readText(), kCapabilities);
        ASSERT_EQ(client.readText(), kNotice);
    }
};
// Reads frames as the server does, and fails the read that brings "break".
int readThatBreaks(SOCKET s, std::string& payload, std::chrono::milliseconds stallLimit) {
    const int opcode = wsRecv(s, payload, stallLimit);
    if (payload == "break") throw std::runtime_error("the frame reader broke");
    return opcode;
}

// Text frames the server has read, counted as it reads them.
std::atomic<int> textFramesRead{0};
int readThatCounts(SOCKET s, std::string& payload, std::chrono::milliseconds stallLimit) {
    const int opcode = wsRecv(s, payload, stallLimit);
    if (opcode == kOpText) ++textFramesRead;
    return opcode;
}

// A mute the test holds inside the mixer until it lets it go.
struct HeldMutes : SessionFixture {
    std::mutex gateMutex;
    std::condition_variable gateMoved;
    bool held = false, open = false;
    void SetUp() override {
        textFramesRead = 0;
        server.readClientFrame = readThatCounts;
        fake.beforeCall = [this](const std::string& call) {
            if (call.rfind("setMute", 0) != 0) return;
            std::unique_lock<std::mutex> lock(gateMutex);
            held = true;
            gateMoved.notify_all();
            gateMoved.wait(lock, [&] { return open; });
        };
        SessionFixture::SetUp();
    }
    void TearDown() override { letGo(); }
    // A client whose mute of channel 2 the mixer holds.
    void connectAndHoldAMute(WsTestClient& client) {
        connect(client);
        ASSERT_TRUE(waitForClients(1));
        ASSERT_TRUE(client.sendText(R"({"type":"set_mute","channel":2,"muted":true})"));
        ASSERT_TRUE(awaitHeld());
    }
    bool awaitHeld() {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateMoved.wait_for(lock, std::chrono::seconds(5), [&] { return held; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateMoved.notify_all();
    }
};

struct BreakingReads : SessionFixture {
    void SetUp() override {
        server.readClientFrame = readThatBreaks;
        SessionFixture::SetUp();
    }
};
}  // namespace

TEST_F(SessionFixture, ConnectSendsDevicesCapabilitiesNoticeAndTheAppListInOrder) {
    queryAiAvailability();  // the AI runtime's one-time line comes before what is checked
    const std::string starting =
        R"({"type":"apps_list","assignmentSupported":false,"assignmentUnavailableReason":"starting","apps":[]})";
    ASSERT_TRUE(server.appRouting);
    for (int i = 0; i < 600 && server.appRouting->appsList() == starting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    testing::internal::CaptureStdout();
    WsTestClient client;
    client.hear("apps_list");
    connect(client);
    EXPECT_EQ(client.readText(), server.appRouting->appsList());
    ASSERT_TRUE(waitForClients(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vocari-engine] client connected (clients=1) - sending device list\n");
    WsFrame frame;
    EXPECT_FALSE(client.readFrame(frame, 200));
}

TEST_F(SessionFixture, AMuteReachesEveryClientAsTheSameChange) {
    WsTestClient a, b;
    connect(a);
    connect(b);
    ASSERT_TRUE(waitForClients(2));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(a.sendText(R"({"type":"set_mute","channel":2,"muted":true})"));
    const std::string expected = R"({"type":"state_changed","change":{"channel":2,"muted":true,"type":"set_mute"}})";
    EXPECT_EQ(a.readText(), expected);
    EXPECT_EQ(b.readText(), expected);
    // The line is printed after the broadcast; a's session answers its next
    // request only once it has finished the one before.
    ASSERT_TRUE(a.sendText(R"({"type":"ping"})"));
    EXPECT_EQ(a.readText(), R"({"type":"pong"})");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vocari-engine] set_mute ch2 -> MUTED\n");
    EXPECT_EQ(fake.takeCalls(), std::vector<std::string>{"setMute 2 1"});
}

TEST_F(SessionFixture, BadRequestsLeaveTheConnectionOpenAndPingsAreAnswered) {
    WsTestClient client;
    connect(client);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.sendText("[1,2]"));
    ASSERT_TRUE(client.sendText(R"({"type":5})"));
    ASSERT_TRUE(client.sendText(R"({"type":"no_such_thing"})"));
    ASSERT_TRUE(client.sendText(R"({"type":"ping"})"));
    EXPECT_EQ(client.readText(), R"({"type":"pong"})");
    ASSERT_TRUE(client.sendFrame(kOpPing, "beat 7"));
    WsFrame frame;
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_EQ(frame.opcode, kOpPong);
    EXPECT_EQ(frame.payload, "beat 7");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vocari-engine] unknown message type: no_such_thing\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[vocari-engine] JSON parse error: "), 0u) << err;
    EXPECT_NE(err.find("\n[vocari-engine] JSON parse error: "), std::string::npos) << err;
    EXPECT_EQ(clientCount(), 1u);
}

TEST_F(SessionFixture, ADeviceListOrCapabilitiesPublishedDuringTheConnectAreSentAgain) {
    // The hook runs while the connect sequence builds its capabilities text,
    // so the change lands between the first sends and the registration.
    int calls = 0;
    server.hotplugStateHook = [&] {
        if (++calls == 1) {
            server.broadcastDeviceList(R"({"type":"devices","inputs":["new"]})");
            std::lock_guard<std::mutex> lock(server.clientsMutex);
            ++server.capabilitiesGeneration;
        }
        return std::string("active");
    };
    testing::internal::CaptureStdout();
    WsTestClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.readText(), kDevices);
    EXPECT_EQ(client.readText(), kCapabilities);
    EXPECT_EQ(client.readText(), kNotice);
    EXPECT_EQ(client.readText(), R"({"type":"devices","inputs":["new"]})");
    EXPECT_EQ(client.readText(), kCapabilities);
    ASSERT_TRUE(waitForClients(1));
    testing::internal::GetCapturedStdout();
    WsFrame frame;
    EXPECT_FALSE(client.readFrame(frame, 200));
}

TEST_F(SessionFixture, AFailedSetUpDropsTheClientWithoutRegisteringIt) {
    queryAiAvailability();  // the AI runtime's one-time line comes before what is checked
    const struct {
        SetUpFailure failure;
        const char* line;
    } cases[] = {
        {SetUpFailure::kStandard, "[vocari-engine] client setup failed (no hot-plug state) -- dropping this client\n"},
        {SetUpFailure::kOther, "[vocari-engine] client setup failed -- dropping this client\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        setUpFailure = c.failure;
        OutputCapture capture;
        WsTestClient client;
        ASSERT_TRUE(client.open());
        EXPECT_EQ(client.readText(), kDevices);
        EXPECT_TRUE(client.waitClosed());
        ASSERT_TRUE(waitFor([&] { return socketCount() == 0; }));
        EXPECT_EQ(clientCount(), 0u);
        EXPECT_EQ(capture.err(), c.line);
        EXPECT_EQ(capture.out(), "[vocari-engine] client connected (clients=1) - sending device list\n");
    }
    // The server takes the next client as before.
    setUpFailure = SetUpFailure::kNone;
    WsTestClient client;
    connect(client);
    EXPECT_TRUE(waitForClients(1));
}

// The requests a client sends behind one that waits are read as they come
// (a set's bound counts from then), and still handled and answered in order.
TEST_F(HeldMutes, RequestsBehindOneThatWaitsAreReadAtOnceAndAnsweredInOrder) {
    WsTestClient client;
    OutputCapture capture;
    ASSERT_NO_FATAL_FAILURE(connectAndHoldAMute(client));
    ASSERT_TRUE(client.sendText(R"({"type":"ping"})"));
    ASSERT_TRUE(client.sendText(R"({"type":"set_mute","channel":3,"muted":true})"));
    EXPECT_TRUE(waitFor([&] { return textFramesRead.load() == 3; }))
        << "the requests behind a held one were not read: " << textFramesRead.load();
    WsFrame frame;
    EXPECT_FALSE(client.readFrame(frame, 100)) << "answered while the mute before it was held: " << frame.payload;
    letGo();
    EXPECT_EQ(client.readText(), R"({"type":"state_changed","change":{"channel":2,"muted":true,"type":"set_mute"}})");
    EXPECT_EQ(client.readText(), R"({"type":"pong"})");
    EXPECT_EQ(client.readText(), R"({"type":"state_changed","change":{"channel":3,"muted":true,"type":"set_mute"}})");
    EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"setMute 2 1", "setMute 3 1"}));
}

// A client that hangs up behind a held request still has what it sent handled.
TEST_F(HeldMutes, WhatAClientSentBeforeItLeftIsHandledAfterTheHeldRequest) {
    WsTestClient client;
    OutputCapture capture;
    ASSERT_NO_FATAL_FAILURE(connectAndHoldAMute(client));
    ASSERT_TRUE(client.sendText(R"({"type":"set_mute","channel":4,"muted":true})"));
    ASSERT_TRUE(waitFor([&] { return textFramesRead.load() == 2; }));
    client.close();
    letGo();
    ASSERT_TRUE(waitFor([&] { return socketCount() == 0; }));
    EXPECT_EQ(fake.takeCalls(), (std::vector<std::string>{"setMute 2 1", "setMute 4 1"}));
}

TEST_F(BreakingReads, AFailedReadDropsOnlyThatClientWithItsLine) {
    WsTestClient a, b;
    connect(a);
    connect(b);
    ASSERT_TRUE(waitForClients(2));
    OutputCapture capture;
    ASSERT_TRUE(a.sendText("break"));
    EXPECT_TRUE(a.waitClosed());
    ASSERT_TRUE(waitFor([&] { return socketCount() == 1; }));
    EXPECT_EQ(clientCount(), 1u);
    EXPECT_EQ(capture.err(), "[vocari-engine] wsRecv failure (the frame reader broke) \u2014 dropping client\n");
    EXPECT_EQ(capture.out(), "[vocari-engine] client disconnected (clients=1)\n");
    ASSERT_TRUE(b.sendText(R"({"type":"ping"})"));
    EXPECT_EQ(b.readText(), R"({"type":"pong"})");
}

}  // namespace client_session_test
