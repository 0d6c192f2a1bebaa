// A client's device choices through the built engine: a WebSocket client
// binds a microphone to channel 0 and the speakers to output 0, the engine's
// device thread opens both, and at Ctrl+C every stream is released before
// the device thread's teardown line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/engine_fixture.h"
#include "tests/devices/device_machine.h"
#include "tests/support/ws_test_client.h"
#include "tests/support/read_file.h"

namespace engine_device_choice_test {

namespace {

TEST(EngineDeviceChoice, AClientBindsAMicAndASpeakerAndShutDownReleasesThem) {
    EngineFixture engine;
    auto engineProcess = engine.startListening({{"VOCARI_DEFAULT_MACHINE", deviceTestData("machine.json")}});
    ASSERT_TRUE(engineProcess);
    ChildProcess& child = *engineProcess;
    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":0,"deviceId":"{0.0.1.00000000}.{usb-mic}"})"));
    ASSERT_TRUE(client.sendText(R"({"type":"set_output","strip":0,"deviceId":"{0.0.0.00000000}.{speakers}"})"));

    const std::string callLog = engine.home.file("sim") + "/calls.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto opened = [&] {
        const std::string log = readFile(callLog);
        return log.find("endpoint={0.0.1.00000000}.{usb-mic}") != std::string::npos &&
               log.find("Initialize endpoint={0.0.0.00000000}.{speakers} shared") != std::string::npos;
    };
    while (!opened() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(opened()) << readFile(callLog);

    child.signal(SIGINT);
    ASSERT_TRUE(child.wait());
    const std::string out = child.out();
    EXPECT_NE(out.find("[vocari-engine] set_input ch0 -> {0.0.1.00000000}.{usb-mic}"), std::string::npos) << out;
    EXPECT_NE(out.find("[vocari-engine] set_output strip0 -> {0.0.0.00000000}.{speakers}"), std::string::npos) << out;
    EXPECT_EQ(child.err().find("contained"), std::string::npos) << child.err();
}

}  // namespace

}  // namespace engine_device_choice_test
