// The ASIO master through the built engine: a client chooses the mic of an
// interface whose driver is installed; the engine acquires the driver as the
// clock master (init, buffers created, started at 48000 Hz) and its levels
// report the ASIO clock ticking at the driver's block.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/sim/sim_asio_drivers.h"
#include "platform/win/asio.h"
#include "tests/support/engine_fixture.h"
#include "tests/devices/capture_machine.h"
#include "tests/support/read_file.h"
#include "tests/support/ws_test_client.h"

namespace asio_over_the_wire_test {

namespace {

const std::string kAcmeMic = "{0.0.1.00000000}.{acme-mic}";

TEST(AsioOverTheWire, ChoosingTheInterfacesMicMakesItsDriverTheClock) {
    EngineFixture engine;
    auto env = engine.env();
    const std::string machine = engine.home.file("machine-template.json");
    // The capture endpoint's friendly name is what pairs it with the driver.
    std::string mic = micJson(kAcmeMic, 48000, 2, 32, true, false);
    const std::string named = "\"friendlyName\": \"" + kAcmeMic + "\"";
    mic.replace(mic.find(named), named.size(), "\"friendlyName\": \"Microphone (Acme USB Audio)\"");
    std::ofstream(machine) << "{\"endpoints\": [" << mic << "]}";
    env["VOCARI_DEFAULT_MACHINE"] = machine;
    // The engine's machine, changed from here as vocari-sim would.
    setenv("VOCARI_SIM_ROOT", env["VOCARI_SIM_ROOT"].c_str(), 1);
    setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
    SimAsioDriverSetup acme;
    acme.name = "Acme USB ASIO";
    acme.inputs = {{"In 1", ASIOSTInt32LSB}, {"In 2", ASIOSTInt32LSB}};
    acme.outputs = {{"Out 1", ASIOSTInt32LSB}, {"Out 2", ASIOSTInt32LSB}};
    acme.preferredSize = 128;
    ASSERT_EQ(addSimAsioDriver(acme), "");
    unsetenv("VOCARI_DEFAULT_MACHINE");
    unsetenv("VOCARI_SIM_ROOT");
    ChildProcess child({builtProgram("vocari-engine")}, env);
    ASSERT_TRUE(child.waitForOutput("[vocari-engine] press Ctrl+C")) << child.out() << child.err();

    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":0,"deviceId":")" + kAcmeMic + R"("})"));
    std::string clock;
    int64_t tickFrames = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock != "asio" && std::chrono::steady_clock::now() < deadline) {
        const std::string text = client.readType("levels", 1000);
        if (text.empty()) continue;
        const auto j = nlohmann::json::parse(text);
        clock = j.value("clock_source", "");
        tickFrames = j.value("tick_frames", int64_t(0));
    }
    EXPECT_EQ(clock, "asio");
    EXPECT_EQ(tickFrames, 128);

    const std::string calls = readFile(env["VOCARI_SIM_ROOT"] + "/calls.log");
    const size_t init = calls.find("asio Acme USB ASIO: init -> true");
    const size_t created = calls.find("asio Acme USB ASIO: createBuffers channels=4 size=128 -> 0", init);
    const size_t started = calls.find("asio Acme USB ASIO: start rate=48000 block=128", created);
    EXPECT_NE(init, std::string::npos) << calls;
    EXPECT_NE(created, std::string::npos) << calls;
    EXPECT_NE(started, std::string::npos) << calls;

    child.signal(SIGINT);
    ASSERT_TRUE(child.wait());
    EXPECT_EQ(child.err().find("contained"), std::string::npos) << child.err();
}

}  // namespace

}  // namespace asio_over_the_wire_test
