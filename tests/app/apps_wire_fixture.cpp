#include "tests/app/apps_wire_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"

namespace {
using Clock = std::chrono::steady_clock;

// Generous: the engine's routing worker answers within 5 s, and a loaded
// machine may take a while to notice an application.
constexpr int kWaitMs = 15000;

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

void AppsWireTest::SetUp() {
    setenv("VOCARI_SIM_ROOT", engine.env()["VOCARI_SIM_ROOT"].c_str(), 1);
}

void AppsWireTest::TearDown() {
    child.reset();
    releaseDriverSharedMemory();
    SimMachine::forgetCurrent();
    unsetenv("VOCARI_SIM_ROOT");
}

void AppsWireTest::startEngine() {
    child = engine.startListening({{"VOCARI_LASSO_STORE", engine.home.file("lasso.json")}});
    ASSERT_TRUE(child);
}

void AppsWireTest::playing(DWORD pid, const std::string& image, const std::string& endpoint, AudioSessionState state) {
    ASSERT_EQ(startSimApp({pid, image, "", "", false, {}}), "");
    ASSERT_EQ(openAudioSession(endpoint, pid, state, nullptr), "");
}

std::string AppsWireTest::ask(WsTestClient& client, const std::string& request, const std::string& replyType) {
    EXPECT_TRUE(client.sendText(request));
    return client.readType(replyType, kWaitMs);
}

nlohmann::json AppsWireTest::entryOnceSo(WsTestClient& client, const std::string& type, const std::string& identity,
                                         const std::function<bool(const nlohmann::json&)>& wanted) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Clock::now() < deadline) {
        if (type == "apps_list" && !client.sendText(R"({"type":"apps_list"})")) return nullptr;
        const std::string text = client.readType(type, type == "apps_list" ? 2000 : msLeft(deadline));
        if (text.empty()) continue;
        const nlohmann::json entry = entryOf(nlohmann::json::parse(text), identity);
        if (entry.is_object() && wanted(entry)) return entry;
        if (type == "apps_list") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

nlohmann::json AppsWireTest::savedStore() const {
    std::ifstream in(engine.home.file("lasso.json"));
    return nlohmann::json::parse(in, nullptr, false);
}
