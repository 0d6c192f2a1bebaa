// The test gain plugin put into channel 0's rack over the wire, heard on the
// channel's route to bus 0 of an engine in this process whose mix passes the
// test drives: what the first block after the launch plays, the level the
// plugin gives and the delay it adds to the channel's chain.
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
#include "engine/dsp/dsp_node.h"
#include "engine/plugins/worker_process_link.h"
#include "engine/server/engine_server.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "tests/core/engine_sim_fixture.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/output_capture.h"
#include "tests/support/ws_test_client.h"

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
    // keeps the backlog the channel's input step expects.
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
    std::unique_ptr<AudioEngine> e;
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

}  // namespace
