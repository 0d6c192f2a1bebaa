// The mixer requests against the real engine (not started): what the
// requests set is what the engine's control-side copy of the mixer holds.
#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"
#include "engine/server/client_conn.h"
#include "engine/server/engine_server.h"
#include "engine/server/request_dispatch.h"

namespace audio_engine_control_test {

namespace {
// Joins a real engine without drivers or devices to a server and one client that has no socket.
// Requests run on the test's own thread, and what the client would be sent is read from its
// outbox. The engine is declared before the server, which holds a pointer to it, so it is also
// destroyed after it.
struct RealEngine : testing::Test {
    AudioEngine engine{std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{}, std::vector<DeviceInfo>{}};
    EngineServer server{9001, "", "", &engine};
    std::shared_ptr<EngineServer::ClientConn> client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);

    void SetUp() override { server.clients = {client}; }
    // Captures both output streams and discards them, so that log lines from the request do not
    // clutter the test output.
    void handle(const std::string& payload) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        handleRequestText(server, client, payload);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
    }
    // The newest frame queued for the client, or an empty string when there is none; it is copied
    // while the outbox lock is held.
    std::string lastFrame() {
        std::lock_guard<std::mutex> lock(client->outboxMutex);
        return client->outbox.empty() ? "" : client->outbox.back().payload;
    }
};
}  // namespace

TEST_F(RealEngine, AcceptedRequestsSetTheEnginesMixer) {
    ASSERT_NE(server.control, nullptr);
    handle(R"({"type":"set_mute","channel":2,"muted":true})");
    // Volume is a linear gain with a ceiling: 4 is cut to 3.9810717, which is 10^(12/20), or +12
    // dB.
    handle(R"({"type":"set_volume","channel":2,"value":4})");
    handle(R"({"type":"set_channel_offset","channel":3,"value":5000})");
    // The offset of 5000 is limited to 1000, and the reply carries the limited value, so a client
    // learns what was really set.
    EXPECT_EQ(lastFrame(), R"({"type":"state_changed","change":{"channel":3,"type":"set_channel_offset","value":1000}})");
    handle(R"({"type":"set_route","channel":1,"strip":7,"enabled":true})");
    handle(R"({"type":"set_bus_align","bus":4,"value":false})");
    handle(R"({"type":"set_channel_align","value":true})");

    const MixerShadow shadow = engine.copyMixerShadow();
    EXPECT_TRUE(shadow.channels[2].muted);
    EXPECT_EQ(shadow.channels[2].volume, 3.9810717f);
    EXPECT_EQ(shadow.channels[3].offsetMs, 1000u);
    EXPECT_TRUE(shadow.routes.at(1, 7).enabled);
    EXPECT_FALSE(engine.busAlign(4));
    EXPECT_TRUE(engine.settings.channelAlign.load());
}

TEST_F(RealEngine, MuteCueRequestsLeaveTheLaterWordForTheMixThread) {
    handle(R"({"type":"mute_cue","channel":1,"muted":true})");
    // One word carries the whole request: the channel times 4, plus a code in the low two bits.
    // Muting channel 1 gives 1 + 4 = 5; the talk cue on channel 5 gives 3 + 20 = 23.
    EXPECT_EQ(engine.mix.muteCue.request.load(), 1u + 4u * 1u);
    handle(R"({"type":"mute_cue","channel":5,"muted":false,"talk":true})");
    EXPECT_EQ(engine.mix.muteCue.request.load(), 3u + 4u * 5u) << "a later request replaces an earlier one";
}

TEST_F(RealEngine, InputAndOutputChoicesReachTheDeviceSlotsAndConflictingClaimsAreRefused) {
    // Channel 0 takes one side of mic-a. The loopback claim on the same id does not collide with
    // it, but channel 1 asks for the whole device and is refused.
    handle(R"({"type":"set_input","channel":0,"deviceId":"mic-a","side":1})");
    handle(R"({"type":"set_input","channel":2,"deviceId":"mic-a","loopback":true})");
    handle(R"({"type":"set_output","strip":0,"deviceId":"speaker"})");
    handle(R"({"type":"set_output","strip":8,"deviceId":"speaker"})");
    handle(R"({"type":"set_input","channel":1,"deviceId":"mic-a"})");  // the whole of a split device
    EXPECT_NE(lastFrame().find(R"("code":"input_in_use")"), std::string::npos);

    // Accepted choices wait in a queue until the device side applies them. The engine is not
    // started, so the test does this itself before looking at the slots.
    engine.deviceSide->applyRequests();
    const DeviceSlot& ch0 = engine.deviceSide->inputSlots().slot(0);
    EXPECT_EQ(ch0.request.kind, kRequestEndpoint);
    EXPECT_EQ(ch0.request.endpointId, "mic-a");
    EXPECT_EQ(ch0.request.side, 1u);
    EXPECT_EQ(engine.deviceSide->inputSlots().slot(2).request.kind, kRequestLoopback);
    // The refused claim must leave no trace in its slot.
    EXPECT_EQ(engine.deviceSide->inputSlots().slot(1).request.kind, kRequestNothing);
    EXPECT_EQ(engine.deviceSide->outputSlots().slot(0).request.endpointId, "speaker");
    // A bus has no device: its slot keeps the empty request.
    EXPECT_TRUE(engine.deviceSide->outputSlots().slot(8).requested);
    EXPECT_EQ(engine.deviceSide->outputSlots().slot(8).request.kind, kRequestNothing);
    // Sequence numbers follow the order of asking, across input and output slots alike.
    EXPECT_LT(ch0.request.sequence, engine.deviceSide->outputSlots().slot(0).request.sequence);  // queue order
}

}  // namespace audio_engine_control_test
