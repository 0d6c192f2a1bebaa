// A live AI voice through the built engine: the simulated USB mic (the
// machine's voiced signal) feeds channel 0, routed to bus 0; a client
// prewarms and enables a voice made of the generated models, whose generator
// sings a steady 200 Hz, and the test records bus 0 from the driver's lane.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/pitch_estimate.h"
#include "tests/support/output_capture.h"
#include "tests/support/switching_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/ws_test_client.h"

namespace ai_voice_over_the_wire_test {

namespace {

const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr size_t kRate = 48000;

std::string model(const std::string& name) { return std::string(VOCARI_TEST_MODELS_DIR) + "/" + name; }

// The persona fields of a voice made of the generated models.
std::string voiceFields(double blockMs, const std::string& generator = "gen_sine.onnx") {
    return R"("contentOnnx":")" + model("content.onnx") + R"(","rmvpeOnnx":")" + model("rmvpe.onnx") +
           R"(","genOnnx":")" + model(generator) + R"(","melBasisBin":")" + model("mel_basis.bin") +
           R"(","speakerId":7,"blockMs":)" + std::to_string(int(blockMs));
}

// The left samples of bus lane 0 from one starting position.
class BusRecorder {
public:
    bool begin() {
        mapping = DriverMapping::open(false);
        uint32_t got = 0;
        position = kLaneWritePosition;
        if (!readDriverLane(LaneKind::Bus, 0, position, nullptr, 0, got)) return false;
        origin = position;
        return true;
    }
    void poll() {
        for (;;) {
            uint32_t got = 0;
            if (!readDriverLane(LaneKind::Bus, 0, position, chunk.data(), 4800, got) || got == 0) break;
            for (uint32_t k = 0; k < got; ++k) left.push_back(chunk[2 * k]);
        }
    }
    void recordFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            poll();
        }
        poll();
    }
    size_t now() const { return size_t((driverLanePositionAt(qpcNow()) - origin) / kLaneFrameBytes); }

    std::vector<float> left;

private:
    std::shared_ptr<DriverMapping> mapping;
    uint64_t origin = 0;
    uint64_t position = 0;
    std::vector<float> chunk = std::vector<float>(2 * 4800);
};

bool carriesSound(const std::vector<float>& x, size_t from, size_t to) {
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        if (std::fabs(x[i]) > 1e-3f) return true;
    return false;
}

// The milliseconds of silence the engine's discontinuity lines reported for
// the voices, summed over the lines in `console`.
uint64_t reportedVoiceSilenceMs(const std::string& console) {
    const std::string tag = "[vocari-engine] audio discontinuity: ", key = "voice_silence_ms +";
    uint64_t total = 0;
    for (size_t at = console.find(tag); at != std::string::npos; at = console.find(tag, at + 1)) {
        const size_t value = console.find(key, at);
        if (value != std::string::npos && value < console.find('\n', at))
            total += std::stoull(console.substr(value + key.size()));
    }
    return total;
}

// Reads the engine's messages until a levels message satisfies `wanted`.
bool levelsShow(WsTestClient& client, const std::function<bool(const nlohmann::json&)>& wanted, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const nlohmann::json m = nlohmann::json::parse(client.readText(), nullptr, false);
        if (m.is_object() && m.value("type", "") == "levels" && wanted(m)) return true;
    }
    return false;
}

// A matrix file of `rows` rows of `cols` values.
std::string writeMatrix(const TempDir& dir, const std::string& name, int32_t rows, int32_t cols) {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&rows), 4).write(reinterpret_cast<const char*>(&cols), 4);
    const std::vector<float> values(size_t(rows) * size_t(cols), 0.25f);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 4));
    return path;
}

class AiVoiceOverTheWire : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(VOCARI_ORT_LIBRARY, runtime.file("onnxruntime.dll"));
        std::filesystem::copy_file(VOCARI_DIRECTML_STANDIN, runtime.file("DirectML.dll"));
        setenv("VOCARI_SIM_ROOT", engine.env()["VOCARI_SIM_ROOT"].c_str(), 1);
    }
    void TearDown() override {
        releaseDriverSharedMemory();
        unsetenv("VOCARI_SIM_ROOT");
    }
    std::unique_ptr<ChildProcess> startEngine(std::map<std::string, std::string> extra = {}) {
        extra["VOCARI_MODEL_DIR"] = runtime.path();
        auto child = engine.start({}, "", extra);
        EXPECT_TRUE(child->waitForOutput(kEngineListening)) << child->out() << child->err();
        EXPECT_TRUE(client.open(9001));
        return child;
    }
    // Channel 0 hears the mic and plays on bus 0 (and the speakers, which keep the mix paced).
    void routeMicToBus() {
        for (const std::string& request :
             {R"({"type":"set_input","channel":0,"deviceId":")" + kUsbMic + R"("})",
              R"({"type":"set_output","strip":0,"deviceId":")" + kSpeakers + R"("})",
              std::string(R"({"type":"set_route","channel":0,"strip":6,"enabled":true})"),
              std::string(R"({"type":"set_route","channel":0,"strip":0,"enabled":true})")})
            ASSERT_TRUE(client.sendText(request));
    }
    void prewarm(ChildProcess& child) {
        ASSERT_TRUE(client.sendText(R"({"type":"persona_prewarm","parkDefault":false,)" + voiceFields(60) + "}"));
        ASSERT_TRUE(child.waitForOutput("[AudioEngine] persona pool READY\n", std::chrono::seconds(60)))
            << child.out() << child.err();
    }

    EngineFixture engine;
    TempDir runtime;
    WsTestClient client;
};

TEST_F(AiVoiceOverTheWire, AVoiceIsMeasuredSwappedInAndPlaysAfterItsPrefillWithNoDryVoice) {
    // The check times the conversion by what the converting thread ran, on
    // one thread: the verdict then does not depend on the neighbours sharing
    // the machine's cores.
    auto child = startEngine({{"VOCARI_PERSONA_PROBE_CLOCK", "thread"}, {"VOCARI_ORT_INTRAOP", "1"}});
    ASSERT_NO_FATAL_FAILURE(routeMicToBus());
    BusRecorder rec;
    ASSERT_TRUE(rec.begin());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (!carriesSound(rec.left, rec.left.size() > kRate / 2 ? rec.left.size() - kRate / 2 : 0, rec.left.size()) &&
           std::chrono::steady_clock::now() < deadline)
        rec.recordFor(0.1);
    ASSERT_TRUE(carriesSound(rec.left, 0, rec.left.size())) << "the dry voice reaches the bus before the enable";
    ASSERT_NO_FATAL_FAILURE(prewarm(*child));

    rec.poll();
    const size_t enabled = rec.now();
    ASSERT_TRUE(client.sendText(R"({"type":"persona_enable","channel":0,"voiceId":"sine",)" + voiceFields(60) + "}"));
    ASSERT_TRUE(child->waitForOutput("[AudioEngine] Persona ENABLED on ch0 (built behind, swapped) [pool 0]\n",
                                     std::chrono::seconds(60)))
        << child->out() << child->err();
    const std::string out = child->out();
    const size_t consoleAtEnable = out.size();
    EXPECT_NE(out.find("[rvc] real-time check: "), std::string::npos);
    EXPECT_NE(out.find(" ms deadline ("), std::string::npos);
    EXPECT_LT(out.find("-> REAL TIME\n"), out.find("[AudioEngine] Persona ENABLED on ch0")) << out;
    EXPECT_TRUE(levelsShow(client, [](const nlohmann::json& m) {
        return m.contains("persona_live") && m["persona_live"] == nlohmann::json::array({0});
    }));

    // The request silences the channel; the converted voice follows the
    // silence and is recorded for a second and a half.
    auto firstQuiet = [&] {
        size_t run = 0;
        for (size_t i = enabled; i < rec.left.size(); ++i) {
            run = std::fabs(rec.left[i]) <= 1e-3f ? run + 1 : 0;
            if (run == kRate / 10) return i + 1 - run;
        }
        return rec.left.size();
    };
    auto onsetAfter = [&](size_t from) {
        while (from < rec.left.size() && std::fabs(rec.left[from]) <= 1e-3f) ++from;
        return from;
    };
    rec.recordFor(1.0);
    for (int extra = 0; rec.left.size() < onsetAfter(firstQuiet()) + kRate * 3 / 2 && extra < 40; ++extra)
        rec.recordFor(0.25);
    const size_t quietFrom = firstQuiet();
    const size_t onset = onsetAfter(quietFrom);
    ASSERT_GE(rec.left.size(), onset + kRate * 3 / 2);

    // Between the request and the converted voice the channel is silent: no
    // dry voice, for at least the stage's queued 2 x 60 + 60 ms.
    EXPECT_GE(onset - quietFrom, kRate * 180 / 1000) << "the silence before the converted voice";
    EXPECT_LE(quietFrom - enabled, kRate / 5) << "the dry voice went on after the request";

    // What follows is the generator's 200 Hz and never the talker. A loaded
    // machine may leave gaps or seams in the voice; the engine says so on its
    // console, at most once a second. Without such a report at least half the
    // windows find the generator's pitch and none another; with one, the voice
    // must still have been heard, unless the engine said it was silent for
    // as long as the stretch judged here.
    const size_t judgedFrom = onset + kRate / 10, judgedTo = onset + kRate * 3 / 2;
    size_t windows = 0, at200 = 0;
    std::string foreign;
    for (size_t at = judgedFrom; at + 2048 <= judgedTo; at += 1024) {
        const double f = estimatePitchHz(rec.left.data() + at, 2048, int(kRate));
        ++windows;
        at200 += std::fabs(f / 200.0 - 1.0) < 0.02;
        if (f > 0.0 && std::fabs(f / 200.0 - 1.0) >= 0.02) foreign += " " + std::to_string(f) + " Hz";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string console = child->out().substr(consoleAtEnable);
    const bool lossReported = console.find("[vocari-engine] audio discontinuity: ") != std::string::npos ||
                              console.find("[vocari-engine] audio withheld: ") != std::string::npos;
    if (!lossReported) {
        EXPECT_EQ(foreign, "") << "windows with a pitch that is not the generator's";
        EXPECT_GE(2 * at200, windows) << at200 << " of " << windows;
    } else if (reportedVoiceSilenceMs(console) * kRate / 1000 < judgedTo - judgedFrom) {
        EXPECT_GT(at200, 0u) << "the voice was never heard; the engine reported:\n" << console;
    }

    // A second voice of another block length beside the converting channel.
    ASSERT_TRUE(client.sendText(R"({"type":"persona_enable","channel":1,"voiceId":"second",)" + voiceFields(100) +
                                "}"));
    EXPECT_TRUE(child->waitForOutput("[AudioEngine] Persona ch1 published WITHOUT a real-time verdict: this deadline "
                                     "(100 ms) has never been measured and a conversion voice is published on ch0",
                                     std::chrono::seconds(60)))
        << child->out() << child->err();
    EXPECT_NE(child->out().find("[verdict=none contention=ch0]; the underrun and catch-up counters"),
              std::string::npos);
    child->signal(SIGINT);
    EXPECT_TRUE(child->wait(std::chrono::seconds(30)));
}

TEST_F(AiVoiceOverTheWire, AProbeSlowerThanTheBlockRefusesTheVoiceAndMarksTheChannelTooSlow) {
    auto child = startEngine({{"VOCARI_PERSONA_PROBE_SLOW_MS", "100"}});
    ASSERT_NO_FATAL_FAILURE(routeMicToBus());
    ASSERT_NO_FATAL_FAILURE(prewarm(*child));
    ASSERT_TRUE(client.sendText(R"({"type":"persona_enable","channel":0,"voiceId":"slow",)" + voiceFields(60) + "}"));
    ASSERT_TRUE(child->waitForOutput(
        "contention=none] measured on this press with nothing else converting; the voice is not published\n",
        std::chrono::seconds(60)))
        << child->out() << child->err();
    const std::string out = child->out(), err = child->err();
    size_t sustained = 0;
    for (size_t at = out.find("-> NOT REAL TIME (sustained)\n"); at != std::string::npos;
         at = out.find("-> NOT REAL TIME (sustained)\n", at + 1))
        ++sustained;
    EXPECT_EQ(sustained, 2u) << out;
    EXPECT_NE(err.find("[AudioEngine] Persona ch0 NOT REAL TIME on this machine, twice: median "), std::string::npos);
    EXPECT_EQ(out.find("Persona ENABLED"), std::string::npos);
    EXPECT_TRUE(levelsShow(client, [](const nlohmann::json& m) {
        if (!m.contains("persona_too_slow") || m["persona_too_slow"] != nlohmann::json::array({0})) return false;
        const auto& timings = m["persona_too_slow_ms"];
        return timings.is_array() && timings.size() == 1 && timings[0]["ch"] == 0 &&
               timings[0]["deadline_ms"] == 60.0 && timings[0]["block_ms"].get<double>() >= 100.0;
    }));
    child->signal(SIGINT);
    EXPECT_TRUE(child->wait(std::chrono::seconds(30)));
}

TEST_F(AiVoiceOverTheWire, CtrlCDuringTheVoicesRealTimeCheckEndsTheEngineWithoutFinishingIt) {
    // Each timed block takes 300 ms against a 60 ms deadline: the two checks
    // of a press would run for seconds.
    auto child = startEngine({{"VOCARI_PERSONA_PROBE_SLOW_MS", "300"}});
    ASSERT_NO_FATAL_FAILURE(prewarm(*child));
    const size_t sessionsBefore = countOf(child->out(), "[RvcSession] retrieval");
    ASSERT_TRUE(client.sendText(R"({"type":"persona_enable","channel":0,"voiceId":"slow",)" + voiceFields(60) + "}"));
    // The voice's session is built: its check begins.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (countOf(child->out(), "[RvcSession] retrieval") == sessionsBefore && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child->signal(SIGINT);
    EXPECT_TRUE(child->wait(std::chrono::seconds(2))) << child->out() << child->err();
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_EQ(child->out().find("-> NOT REAL TIME"), std::string::npos) << "the check ran to its end";
}

TEST_F(AiVoiceOverTheWire, ModelFilesThatTurnIntoFifosNeverHoldTheVoiceBuildWorker) {
    auto child = startEngine({{"VOCARI_PERSONA_PROBE_CLOCK", "thread"}, {"VOCARI_ORT_INTRAOP", "1"}});
    ASSERT_NO_FATAL_FAILURE(prewarm(*child));
    TempDir files;
    // Whether a request that names another file by the key builds a new voice:
    // the pool's mel basis and the pitch models of other backends are opened
    // by no voice build of this one.
    const struct {
        const char* key;
        std::string file;
        bool builds;
    } keys[] = {
        {"contentOnnx", model("content.onnx"), true},
        {"rmvpeOnnx", model("rmvpe.onnx"), false},
        {"genOnnx", model("gen_sine.onnx"), true},
        {"melBasisBin", model("mel_basis.bin"), false},
        {"retrievalBin", writeMatrix(files, "retrieval.bin", 4, 768), true},
        {"centroidsBin", writeMatrix(files, "centroids.bin", 2, 768), true},
        {"assignBin", writeMatrix(files, "assign.bin", 4, 1), true},
        {"fcpeOnnx", model("fcpe.onnx"), false},
    };
    // What the voice build worker has ended on a channel: a voice built,
    // retargeted, given up, or measured too slow on a loaded machine.
    auto builtOrGivenUp = [&](const std::string& ch) {
        const std::string out = child->out(), err = child->err();
        return countOf(out, "[AudioEngine] Persona ENABLED on " + ch) +
               countOf(out, "[AudioEngine] Persona RETARGETED on " + ch) +
               countOf(err, "[AudioEngine] Persona " + ch + " \u2014 recovery exhausted") +
               countOf(err, "[AudioEngine] Persona " + ch + " NOT REAL TIME on this machine");
    };
    // The server has taken a request in when it refused it or told the clients of the change.
    auto takenIn = [&](const std::string& voiceId, size_t refusedBefore) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (countOf(child->out(), "[persona] REFUSED persona_enable ch0") > refusedBefore) return true;
            const nlohmann::json m = nlohmann::json::parse(client.readText(50), nullptr, false);
            if (m.is_object() && m.value("type", "") == "state_changed" && m["change"].value("voiceId", "") == voiceId)
                return true;
        }
        return false;
    };
    for (const auto& k : keys) {
        SwitchingLink link(files.path(), k.key, k.file);
        for (int i = 0; i < 50; ++i) {
            const std::string voiceId = std::string(k.key) + "-" + std::to_string(i);
            nlohmann::json request = nlohmann::json::parse(
                R"({"type":"persona_enable","channel":0,"voiceId":")" + voiceId + R"(",)" + voiceFields(60) + "}");
            // Each request names the link by a path of its own: a voice equal
            // to the one already built would open nothing.
            std::string path = files.path() + "/";
            for (int n = 0; n < i; ++n) path += "./";
            request[k.key] = path + k.key;
            const size_t refused = countOf(child->out(), "[persona] REFUSED persona_enable ch0");
            const size_t ended = builtOrGivenUp("ch0");
            ASSERT_TRUE(client.sendText(request.dump()));
            ASSERT_TRUE(takenIn(voiceId, refused)) << voiceId << "\n" << child->out() << child->err();
            // Now and then the worker is let finish a voice while the link switches.
            const bool accepted = countOf(child->out(), "[persona] REFUSED persona_enable ch0") == refused;
            if (!k.builds || i % 10 != 9 || !accepted) continue;
            ASSERT_TRUE(waitFor([&] { return builtOrGivenUp("ch0") > ended; }, std::chrono::seconds(30)))
                << voiceId << " was never built, retargeted nor given up\n" << child->out() << child->err();
        }
    }
    // The worker is free for another channel's voice once the requests are in.
    ASSERT_TRUE(client.sendText(R"({"type":"persona_enable","channel":1,"voiceId":"other",)" + voiceFields(60) + "}"));
    EXPECT_TRUE(waitFor([&] { return builtOrGivenUp("ch1") > 0; }, std::chrono::seconds(60)))
        << child->out() << child->err();
    EXPECT_EQ(countOf(child->err(), "[AudioEngine] Persona ch1 \u2014 recovery exhausted"), 0u) << child->err();
    child->signal(SIGINT);
    EXPECT_TRUE(child->wait(std::chrono::seconds(30)));
    EXPECT_NE(child->out().find("bye\n"), std::string::npos);
}

}  // namespace

}  // namespace ai_voice_over_the_wire_test
