// The test gain plugin put into channel 0's rack over the wire, heard on the
// channel's route to bus 0 of an engine in this process whose mix passes the
// test drives: what the first block after the launch plays, the level the
// plugin gives, the delay it adds to the channel's chain, and what a killed
// or stopped child leaves behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/channels/channel_processing.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/stream_state.h"
#include "engine/diagnostics/health_report.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/hosted/hosted_node.h"
#include "engine/plugins/worker_process_link.h"
#include "engine/server/engine_server.h"
#include "engine/server/plugin_block.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/output_capture.h"
#include "tests/support/ws_test_client.h"

namespace hosted_plugin_audio_test {

namespace {

constexpr uint32_t kBus0 = 6;
constexpr uint32_t kNode = 5;
constexpr int kBlock = 480;
constexpr float kLevel = 0.5f;
constexpr double kPi = 3.14159265358979323846;

float tone(uint64_t n) { return float(kLevel * std::sin(2.0 * kPi * 1000.0 * double(n) / 48000.0)); }

float peakOf(const std::vector<float>& x) {
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    return peak;
}

// Index of the first sample of an impulse (even one 6 dB down), -1 for none.
long onsetOf(const std::vector<float>& x) {
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 0.25f) return long(i);
    return -1;
}

class HostedPluginAudio : public EngineSimTest {
protected:
    void SetUp() override {
        EngineSimTest::SetUp();
        hideDisplayFromChildren();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        e = newEngine();
        e->prepare(true);
        setUpMixThread(e->mixRecords(), context);
        stream.mix.openPending(2, 48000);
        e->mix.channelInputs[0].stream = &stream;
        e->mix.channelInputs[0].active = true;
        e->setRoute(0, kBus0, true);
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices"})", "", e.get());
        server->pluginWorkerProgram = builtProgram("vocari-engine");
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(client.open());
    }
    void TearDown() override {
        client.close();
        server->stop();
        server.reset();
        tearDownMixThread(e->mixRecords(), context);
        e.reset();
        EngineSimTest::TearDown();
    }

    // One timer pass; bus 0's left samples are appended to `heard`. The feed
    // keeps the backlog the channel's input step expects. The counter stands
    // still, so every pass after the first is exactly 480 frames: on the real
    // clock a test thread held up between stamping the last tick and the pass
    // makes a longer pass, which finds less queued than it needs and passes dry.
    void pass() {
        const uint32_t frames = passes == 0 ? 1440 : lastFrames + (passes == 1 ? 480 : 0);
        for (uint32_t i = 0; i < frames; ++i, ++fed) {
            const float v = signal(fed);
            const float frame[2] = {v, v};
            stream.mix.pending.append(frame, 1);
        }
        e->mix.channelInputs[0].appendedFrames = frames;
        e->mix.mixClock.lastTickQpc = qpcNow() - kQpcFrequency / 100;
        runMixPass(e->mixRecords(), context, false);
        ++passes;
        lastFrames = e->mix.mixClock.lastPassFrames.load();
        const bool written = e->mix.outputStage[kBus0].writtenThisPass;
        for (uint32_t k = 0; k < lastFrames; ++k) heard.push_back(written ? context.outputBlock[size_t(k) * 2] : 0.0f);
    }
    std::vector<float> lastBlock() const { return std::vector<float>(heard.end() - lastFrames, heard.end()); }
    // The node's link as the plugin host holds it.
    WorkerProcessLink* link() {
        std::lock_guard<std::mutex> lock(server->pluginHostMutex);
        return server->pluginHost.linkOfNode(kNode);
    }
    // A pass after the child has answered every block sent so far: the
    // timing of a child that always keeps up.
    void answeredPass(WorkerProcessLink& l) {
        EXPECT_TRUE(waitUntil([&] { return l.childOutputSeq() >= l.sentInputSeq(); }, std::chrono::seconds(5)));
        pass();
    }
    // Sets the plugin over the wire; the rack it installs is adopted by the next pass.
    nlohmann::json setPlugin() {
        EXPECT_TRUE(client.sendText(R"({"type":"dsp_add_node","channel":0,"nodeId":5,"nodeType":41})"));
        EXPECT_TRUE(client.sendText(R"({"type":"dsp_set_plugin","channel":0,"nodeId":5,"path":")" +
                                    fixturePlugin("VocariFixtureGain") + R"("})"));
        for (int i = 0; i < 50; ++i) {
            const std::string text = client.readReply(1000);
            const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("type", "") == "dsp_set_plugin_result") return message;
        }
        return {};
    }
    // Passes until the hosted node has taken its first block; false when it never does.
    bool firstHostedPass() {
        WorkerProcessLink* l = link();
        for (int i = 0; l && i < 50 && l->offeredBlocks == 0; ++i) pass();
        return l && l->offeredBlocks == 1;
    }
    ManualClock clock;  // before the server starts its threads
    SimEngine e;
    std::unique_ptr<EngineServer> server;
    MixThreadContext context;
    StreamState stream;
    WsTestClient client;
    std::function<float(uint64_t)> signal = [](uint64_t) { return 0.0f; };
    std::vector<float> heard;
    uint64_t fed = 0;
    int passes = 0;
    uint32_t lastFrames = kBlock;
};

TEST_F(HostedPluginAudio, TheFirstBlockPassesDryThenTheToneComesOutSixDecibelsDownOneEngineBlockLater) {
    signal = tone;
    for (int i = 0; i < 10; ++i) pass();  // the channel's format is known before the plugin comes
    const nlohmann::json result = setPlugin();
    ASSERT_EQ(result.value("ok", false), true) << result.dump();
    ASSERT_TRUE(firstHostedPass());
    WorkerProcessLink& l = *link();
    EXPECT_TRUE(l.hasSegmentArea()) << "a plugin alone is hosted as a run of one node";
    // Nothing is queued yet: the block passes as it came.
    EXPECT_NEAR(peakOf(lastBlock()), kLevel, 1e-3f);
    EXPECT_EQ(l.servedBlocks, 0u);
    EXPECT_EQ(l.missedBlocks, 0u);
    for (int i = 0; i < 20; ++i) answeredPass(l);
    EXPECT_NEAR(20.0 * std::log10(peakOf(lastBlock()) / kLevel), -6.02, 0.05);
    EXPECT_EQ(l.missedBlocks, 0u);

    // Through the channel's live chain in whole engine blocks: the tone half
    // as loud and an impulse exactly one block later.
    ChannelStrip strip;
    ChainScratch scratch;
    // A block of another channel count empties the link's queue, which
    // passes sizes of earlier passes along; the chain starts from nothing queued.
    std::vector<float> mono(kBlock, 0.0f);
    processChannelBlock(e->mix.channels[0], strip, scratch, mono.data(), kBlock, 1);
    std::vector<float> in, out;
    for (int b = 0; b < 12; ++b) {
        std::vector<float> block(2 * kBlock);
        for (int k = 0; k < kBlock; ++k) {
            const uint64_t n = uint64_t(b * kBlock + k);
            const float v = b == 10 ? (k == 100 ? 1.0f : 0.0f) : tone(n);
            block[2 * size_t(k)] = block[2 * size_t(k) + 1] = v;
            in.push_back(v);
        }
        ASSERT_TRUE(waitUntil([&] { return l.childOutputSeq() >= l.sentInputSeq(); }, std::chrono::seconds(5)));
        processChannelBlock(e->mix.channels[0], strip, scratch, block.data(), kBlock, 2);
        for (int k = 0; k < kBlock; ++k) out.push_back(block[2 * size_t(k)]);
    }
    for (size_t i = 0; i < kBlock; ++i) ASSERT_EQ(out[i], in[i]) << "the first block passes dry: " << i;
    for (size_t i = kBlock; i < 10 * kBlock; ++i) ASSERT_NEAR(out[i], 0.5f * in[i - kBlock], 1e-6f) << i;
    EXPECT_EQ(onsetOf(std::vector<float>(out.begin() + 10 * kBlock, out.end())), kBlock + 100);
    EXPECT_EQ(l.missedBlocks, 0u);
}

// Plays the tone through the plugin until it comes out processed.
class DeadOrStuckChild : public HostedPluginAudio {
protected:
    void SetUp() override {
        HostedPluginAudio::SetUp();
        signal = tone;
        for (int i = 0; i < 10; ++i) pass();
        ASSERT_EQ(setPlugin().value("ok", false), true);
        ASSERT_TRUE(firstHostedPass());
        ASSERT_TRUE(passUntilSettled());
        for (int i = 0; i < 10; ++i) answeredPass(*hosted);
        ASSERT_TRUE(hosted->isLoaded());
        ASSERT_NEAR(peakOf(lastBlock()), 0.5f * kLevel, 1e-3f);
    }
    // Passes until the link the engine's node forwards to is the one the
    // plugin host holds for it, prepared at the channel's size with nothing
    // left to prepare: a child replaced or re-prepared after the test took
    // its link would pass its first blocks dry.
    bool passUntilSettled() {
        for (int i = 0; i < 50; ++i) {
            if ((hosted = settledLink())) return true;
            pass();
        }
        return false;
    }
    WorkerProcessLink* settledLink() {
        const auto* node = dynamic_cast<const HostedNode*>(hostedNode());
        std::lock_guard<std::mutex> lock(server->pluginHostMutex);
        WorkerProcessLink* held = server->pluginHost.linkOfNode(kNode);
        if (!held || !node || node->hostLink() != static_cast<PluginProcessLink*>(held)) return nullptr;
        for (const PluginRun& run : server->pluginHost.runList())
            if (run.link.get() == held && run.prepareInFlight) return nullptr;
        const uint32_t block = uint32_t(pluginBlockFrames(int32_t(e->channelBlockFrames(0))));
        const uint32_t counted = e->channelPluginChannels(0);
        const bool sized = held->preparedBlock() == block && held->preparedChannels() == (counted > 0 ? counted : 2);
        return sized && held->unpreparedIds().empty() && !held->loadUnpreparedPending() ? held : nullptr;
    }
    // The newest block is the tone at its own level, not the plugin's.
    bool lastBlockIsDry() const { return std::fabs(peakOf(lastBlock()) - kLevel) < 1e-3f; }
    DspNode* hostedNode() {
        for (const auto& node : e->mix.channels[0].rack)
            if (node && node->type() == 42) return node.get();
        return nullptr;
    }

    WorkerProcessLink* hosted = nullptr;
};

TEST_F(DeadOrStuckChild, AKilledChildLeavesTheChannelDryCountedAndTheEngineRunning) {
    ASSERT_EQ(kill(hosted->childPid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !hosted->isLoaded(); }));
    // What the child answered before it died still plays; then the channel is dry.
    for (int i = 0; i < 10; ++i) pass();
    EXPECT_TRUE(lastBlockIsDry());
    EXPECT_GT(hosted->dryBlocks, 0u);
    EXPECT_EQ(hosted->unexpectedExits, 1u);
    DspNode* node = hostedNode();
    ASSERT_TRUE(node);
    NodeTelemetry t{};
    ASSERT_TRUE(node->snapshotTelemetry(t));
    EXPECT_EQ(t.vstRunning, 0.0f);
    for (int i = 0; i < 20; ++i) pass();
    EXPECT_TRUE(lastBlockIsDry());
    EXPECT_EQ(hosted->unexpectedExits, 1u) << "one exit, however many blocks follow it";
    EXPECT_EQ(readHealthReadings(*e).rack[0].exits, 1u) << "the health report's rack line counts the exit";
    ASSERT_TRUE(client.sendText(R"({"type":"ping"})"));
    std::string answer;
    for (int i = 0; i < 50 && answer != R"({"type":"pong"})"; ++i) answer = client.readReply();
    EXPECT_EQ(answer, R"({"type":"pong"})") << "the engine still answers";
}

TEST_F(DeadOrStuckChild, AStoppedChildPassesDryAndIsReportedOnceAfterTwoSeconds) {
    OutputCapture capture;
    const std::string line = "[vocari-engine] plugin node 5 has stopped responding -- its process is alive but has "
                             "not run for ~2 s. Audio is passing through it unprocessed.\n";
    const pid_t child = hosted->childPid();
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    // The engine's own pace: a pass every 10 ms, never waiting for the child.
    auto passFor = [&](auto done, std::chrono::seconds limit) {
        const auto due = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < due) {
            pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    };
    ASSERT_TRUE(passFor([&] { return countOf(capture.out(), line) > 0; }, std::chrono::seconds(20)))
        << capture.out();
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1900));
    EXPECT_TRUE(lastBlockIsDry());
    passFor([] { return false; }, std::chrono::seconds(3));
    kill(child, SIGCONT);
    EXPECT_EQ(countOf(capture.out(), line), 1u) << "reported once while it stays stopped";
    EXPECT_TRUE(lastBlockIsDry());
    EXPECT_EQ(hosted->unexpectedExits, 0u);
}

}  // namespace

}  // namespace hosted_plugin_audio_test
