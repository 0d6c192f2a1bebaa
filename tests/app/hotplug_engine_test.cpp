// The hot-plug path through the built engine: start-up device lines, the
// device list a connecting client receives first, and an endpoint added with
// the vocari-sim tool reaching the console and the client.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/support/engine_fixture.h"
#include "tests/devices/device_machine.h"
#include "tests/support/output_capture.h"
#include "tests/support/ws_test_client.h"
#include "tests/support/read_file.h"

namespace hotplug_engine_test {

namespace {

const std::string kHotplugMicId = "{0.0.1.00000000}.{hotplug-mic}";

// The next "devices" message, passing over the other announcements.
std::string nextDevicesMessage(WsTestClient& client, int timeoutMs = 3000) {
    // Each read gets the full time-out again, so other messages can stretch the total wait beyond
    // timeoutMs. An empty text, meaning nothing came in time, is handed back for the caller to
    // check.
    for (;;) {
        std::string text = client.readText(timeoutMs);
        if (text.empty() || text.find("\"type\": \"devices\"") != std::string::npos) return text;
    }
}

// The built engine on the device tests' machine.
class HotPlugEngine : public ::testing::Test {
protected:
    // The engine and the vocari-sim tool are both given this machine through the fixture's
    // environment; with different ones, the tool's change would not reach the engine.
    EnvironmentValues machine() const { return {{"VOCARI_DEFAULT_MACHINE", deviceTestData("machine.json")}}; }
    EnvironmentValues env() const { return engine.env(machine()); }
    std::unique_ptr<ChildProcess> start() const { return engine.start({}, "", machine()); }
    EngineFixture engine;
};

TEST_F(HotPlugEngine, StartUpListsEveryEndpointAndAClientGetsTheDeviceList) {
    auto child = start();
    ASSERT_TRUE(child->waitForOutput(kEngineListening)) << child->out() << child->err();
    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    // Read before the signal, because the engine drops its clients when it shuts down.
    const std::string first = client.readText();
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(first, readFile(deviceTestData("sim-devices.json")));
    const std::string out = child->out();
    // Searched as one block, so the count line and the five device lines must follow each other
    // without a gap. The third microphone has no readable native format, yet it is still listed
    // and counted among the three inputs.
    const std::string lines =
        "[vocari-engine] 3 input(s), 2 output(s) found\n"
        "  [in]  * Microphone (USB Audio Device)  (id={0.0.1.00000000}.{usb-mic}, native 48000 Hz 16-bit pcm, 2 ch)\n"
        "  [in]    Studio \"Vox\" C:\\Mic  (id={0.0.1.00000000}.{studio}, native 44100 Hz 16-bit pcm, 1 ch)\n"
        "  [in]    \xe3\x83\x9e\xe3\x82\xa4\xe3\x82\xaf (USB)  (id={0.0.1.00000000}.{mic-jp}, native format unreadable)\n"
        "  [out] * Speakers (High Definition Audio Device)  (id={0.0.0.00000000}.{speakers}, native 48000 Hz 32-bit "
        "(24 valid) pcm, 2 ch)\n"
        "  [out]   Headphones (USB Headset)  (id={0.0.0.00000000}.{headphones}, native 44100 Hz 16-bit pcm, 2 ch)\n";
    EXPECT_NE(out.find(lines), std::string::npos) << out;
    EXPECT_NE(out.find("[DeviceChangeMonitor] endpoint notifications registered (hot-plug active)\n"),
              std::string::npos)
        << out;
}

TEST_F(HotPlugEngine, MicrophoneAddedWithTheToolReachesConsoleAndClient) {
    auto child = start();
    // The tool may run only once notifications are registered; a microphone added earlier would
    // already be in the start-up list and no change would be announced.
    ASSERT_TRUE(child->waitForOutput("[DeviceChangeMonitor] endpoint notifications registered")) << child->out()
                                                                                                   << child->err();
    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    // Takes the list sent on connecting, so that the next one read can only come from the change.
    ASSERT_FALSE(nextDevicesMessage(client).empty());
    ChildProcess tool({builtProgram("vocari-sim"), "add", "capture", kHotplugMicId, "--name", "Hotplug Mic"}, env());
    ASSERT_TRUE(tool.wait());
    ASSERT_EQ(tool.exitCode(), 0) << tool.err();
    const std::string update = nextDevicesMessage(client);
    // Waiting for this line before the signal keeps the shutdown from overtaking the announcement.
    // The machine starts with three inputs, and the added one makes four.
    EXPECT_TRUE(child->waitForOutput("device hot-plug \u2192 4 input(s), 2 output(s)\n")) << child->out();
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait());
    EXPECT_NE(update.find(kHotplugMicId), std::string::npos) << update;
    const std::string out = child->out();
    EXPECT_EQ(countOf(out, "[DeviceChangeMonitor] added: [in]  Hotplug Mic\n"), 1u) << out;
    // The monitor names the new device before the engine reports the new totals. A missing first
    // line would give npos, the largest value, and fail the comparison too.
    EXPECT_LT(out.find("added: [in]  Hotplug Mic"), out.find("device hot-plug \u2192"));
}

}  // namespace

}  // namespace hotplug_engine_test
