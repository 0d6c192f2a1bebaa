// A fault inside an AI voice's conversion, injected through the environment of
// the built engine: the voice halts with its FATAL line, the voice build
// worker recovers it three times in the minute and then surfaces the failure,
// and the engine answers on the wire throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/persona/ai_test_runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_client.h"

namespace {

const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
const std::string kDash = " \u2014 ";

// An engine of its own (sim root, home, runtime folder with the AI runtime)
// with one fault switch set.
class FaultedEngine {
public:
    FaultedEngine(const std::string& variable, const std::string& value) {
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, models.file("onnxruntime.dll"));
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, models.file("DirectML.dll"));
        std::map<std::string, std::string> env = {{"VOCARI_SIM_ROOT", home.file("sim")},
                                                  {"HOME", home.path()},
                                                  {"XDG_RUNTIME_DIR", home.path()},
                                                  {"VOCARI_MODEL_DIR", models.path()},
                                                  {variable, value}};
        child = std::make_unique<ChildProcess>(std::vector<std::string>{builtProgram("vocari-engine")}, env);
    }
    ~FaultedEngine() {
        child->signal(SIGINT);
        child->wait();
    }
    TempDir home, models;
    std::unique_ptr<ChildProcess> child;
};

std::string enableOnChannel0() {
    return R"({"type":"persona_enable","channel":0,"speakerId":3,"blockMs":60,"pitchBackend":2,"voiceId":"fault",)"
           R"("contentOnnx":")" + testModel("content.onnx") + R"(","genOnnx":")" + testModel("gen.onnx") +
           R"(","melBasisBin":")" + testModel("mel_basis.bin") + R"("})";
}

// Positions of each needle in order; fails when one is missing or out of order.
void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& n : needles) {
        const size_t found = text.find(n, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n << "\n" << text;
        at = found + n.size();
    }
}

// The next "levels" message holding `text`, within the time.
bool levelsHold(WsTestClient& client, const std::string& text, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        const std::string message = client.readText(1000);
        if (message.rfind(R"({"type":"levels")", 0) == 0 && message.find(text) != std::string::npos) return true;
    }
    return false;
}

void startVoice(FaultedEngine& engine, WsTestClient& client) {
    ASSERT_TRUE(engine.child->waitForOutput("[vocari-engine] press Ctrl+C", std::chrono::seconds(60)))
        << engine.child->err();
    ASSERT_TRUE(client.open(9001));
    ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":0,"deviceId":")" + kUsbMic + R"("})"));
    ASSERT_TRUE(client.sendText(enableOnChannel0()));
}

}  // namespace

TEST(ConversionFaultOverTheWire, AnAccessViolationHaltsTheVoiceThreeRecoveriesThenTheFailureIsSurfaced) {
    FaultedEngine engine("VOCARI_PERSONA_FAULT_AV", "1");
    WsTestClient client;
    startVoice(engine, client);
    const std::string surfaced = "[AudioEngine] Persona ch0 died repeatedly" + kDash + "surfacing failure\n";
    ASSERT_TRUE(engine.child->waitForOutput(surfaced, std::chrono::seconds(120))) << engine.child->err();
    const std::string fatal = "[PersonaStage] FATAL on conversion worker: access violation 0xC0000005 in conversion "
                              "(contained) pc=";
    const std::string halted = kDash + "this voice is halted; the engine stays alive\n";
    std::vector<std::string> order;
    for (int k = 1; k <= 3; ++k) {
        order.insert(order.end(), {fatal, halted,
                                   "[AudioEngine] Persona ch0 worker died" + kDash + "auto-recovering (" +
                                       std::to_string(k) + "/3 this minute)\n"});
    }
    order.insert(order.end(), {fatal, halted, surfaced});
    expectInOrder(engine.child->err(), order);
    // The engine lives on and says so on the wire.
    EXPECT_TRUE(levelsHold(client, R"("persona_failed":[0])", std::chrono::seconds(10)));
    EXPECT_TRUE(levelsHold(client, R"("persona_recoveries":3,)", std::chrono::seconds(10)));
    ASSERT_TRUE(client.sendText(R"({"type":"persona_disable","channel":0})"));
    EXPECT_TRUE(engine.child->waitForOutput("[AudioEngine] Persona DISABLED on ch0\n", std::chrono::seconds(10)));
}

TEST(ConversionFaultOverTheWire, AnInjectedThrowOnTheSecondChunkHaltsTheVoiceWithItsText) {
    FaultedEngine engine("VOCARI_PERSONA_FAULT_CXX", "2");
    WsTestClient client;
    startVoice(engine, client);
    const std::string line = "[PersonaStage] FATAL on conversion worker: fault-inject (VOCARI_PERSONA_FAULT_CXX): "
                             "synthetic ORT-style";
    ASSERT_TRUE(engine.child->waitForOutput(line, std::chrono::seconds(60))) << engine.child->err();
    EXPECT_TRUE(engine.child->waitForOutput("worker died" + kDash + "auto-recovering (1/3 this minute)",
                                            std::chrono::seconds(30)));
    EXPECT_TRUE(levelsHold(client, R"("persona_recoveries":)", std::chrono::seconds(10)));
}
