/*
 * Runs the built engine as a child process on a simulated machine and talks to it as a WebSocket
 * client would. SetUp points the test process at the machine folder the engine is given, so
 * applications and sessions made here are the ones the engine sees. A test arranges the machine
 * first, then starts the engine, then sends requests and waits for messages.
 */
#include "tests/app/apps_wire_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/sim/driver_endpoints.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"

namespace {
using Clock = std::chrono::steady_clock;

// Generous: the engine's routing worker answers within 5 s, and a loaded
// machine may take a while to notice an application.
constexpr int kWaitMs = 15000;

// Clamped so that a passed deadline gives a wait of 0, not a negative one.
int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

nlohmann::json entryOf(const nlohmann::json& list, const std::string& identity) {
    if (!list.is_object() || !list.contains("apps")) return nullptr;
    for (const nlohmann::json& entry : list["apps"])
        if (entry.value("identity", "") == identity) return entry;
    return nullptr;
}
}  // namespace

std::string sourceEndpoint() { return virtualDriverEndpointId(LaneKind::Source, 0); }

std::string assignRequest(const std::string& requestId, const std::string& identity, int channel) {
    return nlohmann::json{{"type", "apps_assign"}, {"requestId", requestId}, {"identity", identity}, {"channel", channel}}
        .dump();
}

void AppsWireTest::SetUp() {
    setenv("VOCARI_SIM_ROOT", engine.env()["VOCARI_SIM_ROOT"].c_str(), 1);
}

void AppsWireTest::TearDown() {
    // The engine goes first, before the shared memory and the machine it runs on are let go.
    child.reset();
    releaseDriverSharedMemory();
    SimMachine::forgetCurrent();
    unsetenv("VOCARI_SIM_ROOT");
}

void AppsWireTest::startEngine(const EnvironmentValues& extra) {
    EnvironmentValues values = {{"VOCARI_LASSO_STORE", engine.home.file("lasso.json")}};
    // Applied after the default, so a store path in extra replaces the one above.
    for (const auto& [name, value] : extra) values[name] = value;
    child = engine.startListening(values);
    ASSERT_TRUE(child);
}

void AppsWireTest::startWithPlayer(WsTestClient& client, const EnvironmentValues& extra) {
    playing(kPlayerPid, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    startEngine(extra);
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.sendText(nlohmann::json{
        {"type", "set_input"}, {"channel", 2}, {"vocariSourceId", 0}, {"deviceId", sourceEndpoint()}}.dump()));
    ASSERT_TRUE(entryOnceSo(client, "apps_list", kPlayer, [](const nlohmann::json& e) { return e["present"] == true; })
                    .is_object());
}

void AppsWireTest::playing(DWORD pid, const std::string& image, const std::string& endpoint, AudioSessionState state) {
    ASSERT_EQ(startSimApp({pid, image, "", "", false, {}}), "");
    ASSERT_EQ(openAudioSession(endpoint, pid, state, nullptr), "");
}

std::string AppsWireTest::ask(WsTestClient& client, const std::string& request, const std::string& replyType) {
    EXPECT_TRUE(client.sendText(request));
    // The reply is matched by type and not by requestId, so a test should have one request
    // outstanding at a time.
    return client.readType(replyType, kWaitMs);
}

nlohmann::json AppsWireTest::entryOnceSo(WsTestClient& client, const std::string& type, const std::string& identity,
                                         const std::function<bool(const nlohmann::json&)>& wanted) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline) {
        if (type == "apps_list" && !client.sendText(R"({"type":"apps_list"})")) return nullptr;
        // A list request is repeated after 2 s without an answer, while a pushed change may use
        // all the time left. A list round begun at 14.9 s can therefore end near 16.9 s.
        const std::string text = client.readType(type, type == "apps_list" ? 2000 : msLeft(deadline));
        if (text.empty()) continue;
        const nlohmann::json entry = entryOf(nlohmann::json::parse(text), identity);
        // The object check spares each predicate the case of an identity that is not listed.
        if (entry.is_object() && wanted(entry)) return entry;
        if (type == "apps_list") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

nlohmann::json AppsWireTest::savedStore() const {
    std::ifstream in(engine.home.file("lasso.json"));
    // With exceptions off, a missing or half-written file gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(in, nullptr, false);
}
