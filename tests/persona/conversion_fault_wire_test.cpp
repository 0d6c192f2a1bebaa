// Faults of AI voices in the built engine, answered on the wire throughout. A
// fault inside a voice's conversion, injected through the environment: the
// voice halts with its FATAL line, the voice build worker recovers it three
// times in the minute and then surfaces the failure. A model pool whose check
// run fails: a failed build heals the pool within its budget, taking the live
// voice off and building it again on the new pool.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/persona/ai_test_runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/expect_in_order.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_client.h"

namespace conversion_fault_wire_test {

namespace {

const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
const std::string kDash = " \u2014 ";

// An engine of its own (sim root, home, runtime folder with the AI runtime)
// with one fault switch set.
class FaultedEngine {
public:
    FaultedEngine(const std::string& variable = "", const std::string& value = "") {
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, models.file("onnxruntime.dll"));
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, models.file("DirectML.dll"));
        // The voices' check times the conversion by what the converting
        // thread ran, on one thread, so that neighbours sharing the machine's
        // cores never refuse the voice these faults need.
        EnvironmentValues extra = {{"VOCARI_MODEL_DIR", models.path()},
                                   {"VOCARI_PERSONA_PROBE_CLOCK", "thread"},
                                   {"VOCARI_ORT_INTRAOP", "1"}};
        if (!variable.empty()) extra[variable] = value;
        child = engine.start({}, "", extra);
    }
    ~FaultedEngine() {
        child->signal(SIGINT);
        child->wait();
    }
    EngineFixture engine;
    TempDir models;
    std::unique_ptr<ChildProcess> child;
};

std::string enableOnChannel0() {
    return R"({"type":"persona_enable","channel":0,"speakerId":3,"blockMs":60,"pitchBackend":2,"voiceId":"fault",)"
           R"("contentOnnx":")" + testModel("content.onnx") + R"(","genOnnx":")" + testModel("gen.onnx") +
           R"(","melBasisBin":")" + testModel("mel_basis.bin") + R"("})";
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

// A voice made of the generated models whose content encoder takes only
// whole 8 ms steps: a stage's window is made of them, the pool's 100 ms check
// run is not, so that check fails as on a lost device.
std::string wholeStepsVoice(int ch, const std::string& voiceId, const std::string& generator) {
    return R"({"type":"persona_enable","channel":)" + std::to_string(ch) +
           R"(,"blockMs":60,"speakerId":7,"voiceId":")" + voiceId + R"(","contentOnnx":")" +
           testModel("content_whole_steps.onnx") + R"(","rmvpeOnnx":")" + testModel("rmvpe.onnx") +
           R"(","genOnnx":")" + generator + R"(","melBasisBin":")" + testModel("mel_basis.bin") + R"("})";
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

void startVoice(FaultedEngine& engine, WsTestClient& client) {
    ASSERT_TRUE(engine.child->waitForOutput(kEngineListening, std::chrono::seconds(60)))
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

TEST(PoolHealOverTheWire, AFailedCheckRunHealsThePoolAndRebuildsTheLiveVoiceUntilTheBudgetIsSpent) {
    FaultedEngine engine;
    WsTestClient client;
    ASSERT_TRUE(engine.child->waitForOutput(kEngineListening, std::chrono::seconds(60)))
        << engine.child->err();
    ASSERT_TRUE(client.open(9001));
    ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":0,"deviceId":")" + kUsbMic + R"("})"));
    std::string prewarm = wholeStepsVoice(0, "default", testModel("gen.onnx"));
    prewarm.replace(prewarm.find("persona_enable"), 14, "persona_prewarm");
    prewarm.insert(1, R"("parkDefault":false,)");
    ASSERT_TRUE(client.sendText(prewarm));
    ASSERT_TRUE(engine.child->waitForOutput("[AudioEngine] persona pool READY\n", std::chrono::seconds(60)))
        << engine.child->out() << engine.child->err();
    ASSERT_TRUE(client.sendText(wholeStepsVoice(0, "live", testModel("gen.onnx"))));
    ASSERT_TRUE(engine.child->waitForOutput("[AudioEngine] Persona ENABLED on ch0", std::chrono::seconds(60)))
        << engine.child->out() << engine.child->err();

    // A voice whose generator is missing fails to build on channel 1; the
    // pool then fails its check, so each attempt heals it.
    const std::string ladder = "[AudioEngine] Persona ch1" + kDash + "recovery exhausted, surfacing failure\n";
    ASSERT_TRUE(client.sendText(wholeStepsVoice(1, "lost", testModel("missing-generator.onnx"))));
    ASSERT_TRUE(engine.child->waitForOutput(ladder, std::chrono::seconds(60))) << engine.child->err();
    const std::string canary = "[AudioEngine] persona pool failed canary" + kDash + "healing\n";
    expectInOrder(engine.child->err(), {"[AudioEngine] Persona ch1 build failed: ", canary,
                                        "[AudioEngine] persona pool heal (2 tokens left)\n",
                                        "[AudioEngine] Persona ch1 build failed: ", canary,
                                        "[AudioEngine] persona pool heal (1 tokens left)\n", ladder});
    // Each heal took channel 0's voice off and asked for it again: it is
    // built anew on the rebuilt pool and plays.
    const auto rebuilt = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (countOf(engine.child->out(), "[AudioEngine] Persona ENABLED on ch0") < 2 &&
           std::chrono::steady_clock::now() < rebuilt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(countOf(engine.child->out(), "[AudioEngine] Persona ENABLED on ch0"), 2u) << engine.child->out();
    EXPECT_GE(countOf(engine.child->out(), "[AudioEngine] persona pool READY\n"), 3u);
    EXPECT_TRUE(levelsHold(client, R"("persona_failed":[1])", std::chrono::seconds(10)));
    EXPECT_TRUE(levelsHold(client, R"("persona_live":[0])", std::chrono::seconds(10)));

    // With channel 0 off, the fourth failed check finds no token left: the
    // pool is given up and stays so, as no enable asks for it again.
    ASSERT_TRUE(client.sendText(R"({"type":"persona_disable","channel":0})"));
    ASSERT_TRUE(engine.child->waitForOutput("[AudioEngine] Persona DISABLED on ch0\n", std::chrono::seconds(30)));
    ASSERT_TRUE(client.sendText(wholeStepsVoice(1, "lost again", testModel("missing-generator.onnx"))));
    ASSERT_TRUE(engine.child->waitForOutput("[AudioEngine] persona heal budget exhausted this session\n",
                                            std::chrono::seconds(60)))
        << engine.child->err();
    // The second voice's own failure line follows the pool's last line from
    // another thread: wait for it rather than read the log a moment early.
    const auto surfaced = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (countOf(engine.child->err(), ladder) < 2 && std::chrono::steady_clock::now() < surfaced)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    expectInOrder(engine.child->err(), {ladder, "[AudioEngine] persona pool heal (0 tokens left)\n",
                                        "[AudioEngine] persona heal budget exhausted this session\n", ladder});
    EXPECT_TRUE(levelsHold(client, R"("prewarm":"failed","prewarm_reason":"GPU device lost repeatedly")",
                           std::chrono::seconds(10)));
}

}  // namespace conversion_fault_wire_test
