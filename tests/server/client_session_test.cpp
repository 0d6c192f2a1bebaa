// The session over a real socket: the connect sequence, requests reaching
// every client, and a connection that survives bad requests.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/persona/ai_availability.h"
#include "engine/routing/app_routing.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/ws_frames.h"
#include "tests/server/fake_mixer_control.h"
#include "tests/support/ws_test_client.h"

namespace client_session_test {

namespace {
const std::string kDevices = R"({"type":"devices","inputs":[],"outputs":[]})";
const std::string kNotice = R"({"message":"No ASIO drivers found.","type":"no_asio"})";
const std::string kCapabilities =
    R"({"type":"capabilities","ai_available":false,"ai_reason":"runtime","ai_measured":false,"hotplug":"active","input_names":[]})";

struct SessionFixture : testing::Test {
    FakeMixerControl fake;
    EngineServer server{9001, kDevices, kNotice, nullptr};

    void SetUp() override {
        server.control = &fake;
        server.hotplugStateHook = [] { return std::string("active"); };
        ASSERT_TRUE(server.start());
    }
    size_t clientCount() {
        std::lock_guard<std::mutex> lock(server.clientsMutex);
        return server.clients.size();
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

}  // namespace client_session_test
