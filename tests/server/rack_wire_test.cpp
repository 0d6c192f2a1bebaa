// The rack requests over a real WebSocket against a real engine: an engine in
// this process whose mix passes the test drives (so the live racks can be
// inspected and run), and the built engine program with its console.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/audio_engine.h"
#include "engine/core/channels/channel_processing.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_runner.h"
#include "engine/dsp/synthesis/sample_bed_node.h"
#include "engine/dsp/synthesis/vocoder_node.h"
#include "engine/server/engine_server.h"
#include "tests/support/engine_fixture.h"
#include "tests/dsp/eq/tone_probe.h"
#include "tests/support/output_capture.h"
#include "tests/support/pitch_estimate.h"
#include "tests/support/temp_dir.h"
#include "tests/support/voiced_signal.h"
#include "tests/support/ws_test_client.h"
#include "tests/support/wait_for.h"

namespace rack_wire_test {

namespace {
using Ids = std::vector<uint32_t>;

// Messages the engine sends on its own schedule, never as an answer.
const std::set<std::string> kUnprompted = {"devices", "capabilities", "no_asio", "levels", "output_momentary",
                                           "output_stats", "apps_list"};

// Sends a ping and reads up to its pong; returns every frame in between that
// the engine did not send on its own schedule (a reply, a broadcast, an error).
std::vector<std::string> answersUpToPong(WsTestClient& client) {
    // The ping acts as a marker behind the requests already sent: frames that arrive ahead of its
    // pong are read as the answers to those requests, so a test can prove silence without sleeping
    // for a fixed time.
    EXPECT_TRUE(client.sendText(R"({"type":"ping"})"));
    std::vector<std::string> answers;
    // The count bounds the reading, so a stream of periodic frames such as levels cannot hold a
    // test in this loop forever.
    for (int i = 0; i < 1000; ++i) {
        const std::string text = client.readText();
        // An empty text is taken to mean that no frame came. Reading on could wait again for each
        // remaining turn, so the failure is recorded and the frames gathered so far are returned.
        if (text.empty()) {
            ADD_FAILURE() << "no pong";
            break;
        }
        if (text == R"({"type":"pong"})") break;
        // With exceptions switched off, text that is no JSON becomes a discarded value, which is
        // not an object. Such a frame is therefore kept as an answer and fails a test that expects
        // silence, where a throw would end the test without showing the frame.
        const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
        if (!json.is_object() || !kUnprompted.count(json.value("type", std::string()))) answers.push_back(text);
    }
    return answers;
}

// The whole batch goes out before anything is read, and one ping closes it. An empty result
// therefore covers the batch as a whole, and a test that needs to tell which request was answered
// has to send them in separate calls.
std::vector<std::string> sendAll(WsTestClient& client, const std::vector<std::string>& requests) {
    for (const std::string& request : requests) EXPECT_TRUE(client.sendText(request));
    return answersUpToPong(client);
}

// An engine that is only prepared, served on 127.0.0.1:9001; the test is its mix thread.
class RackOverTheWire : public testing::Test {
protected:
    // The order matters: the variable is set before the engine is constructed, the server is given
    // a raw pointer to an engine that has been prepared, and the client connects once the server
    // has started.
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", sim.path().c_str(), 1);
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        engine->prepare(false);
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices"})", "", engine.get());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(client.open());
        // Reading up to a pong here keeps a connect message outside kUnprompted from being counted
        // as an answer to the first request of a test.
        answersUpToPong(client);  // the connect messages
    }
    // Teardown runs against the order of setup. The server holds a raw pointer to the engine, so
    // it has to be gone before the engine is destroyed, and the variable is cleared so that later
    // tests in this process do not inherit it.
    void TearDown() override {
        client.close();
        server.reset();
        engine.reset();
        unsetenv("VOCARI_SIM_ROOT");
    }
    // Runs passes until the engine has applied every queued command; the
    // server's level thread frees what they retire meanwhile.
    void applyAll() {
        // Each turn runs one pass and then looks at two places, because a command can have left
        // the shared queue and still be held in the context. The mutex guards the look at the
        // queue and is taken after the pass. A failed ASSERT returns from this helper alone, which
        // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(waitFor([&] {
            runMixPass(engine->mixRecords(), context, false);
            std::lock_guard<std::mutex> lock(engine->control.engineMutex);
            return engine->control.commands.empty() && context.commands.held.empty();
        }));
    }
    // Reads the live rack without a lock. That works because the passes run on the test's own
    // thread, inside applyAll, so no pass is under way while the ids are gathered. The result
    // keeps rack order.
    Ids liveIds(uint32_t ch) {
        Ids ids;
        for (const auto& node : engine->mix.channels[ch].rack) ids.push_back(node->nodeId);
        return ids;
    }
    // Returns a copy of the record, so the caller can examine it after the mutex is released. An
    // unknown id records a failure and yields a default record; the test then carries on, so its
    // next checks may fail as well.
    NodeShadow shadowOf(uint32_t ch, uint32_t nodeId) {
        std::lock_guard<std::mutex> lock(engine->control.engineMutex);
        for (const NodeShadow& record : engine->shadowRack(int32_t(ch)))
            if (record.nodeId == nodeId) return record;
        ADD_FAILURE() << "no shadow record for node " << nodeId;
        return {};
    }
    // Gives the ids in the order of the control side's rack, so comparing them with liveIds checks
    // positions as well as membership. It takes engineMutex itself and must not be called with
    // that mutex already held.
    Ids shadowIds(uint32_t ch) {
        std::lock_guard<std::mutex> lock(engine->control.engineMutex);
        Ids ids;
        for (const NodeShadow& record : engine->shadowRack(int32_t(ch))) ids.push_back(record.nodeId);
        return ids;
    }

    TempDir sim;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
    // One context serves every pass of a test, so commands held over from one pass are still there
    // for the next one.
    MixThreadContext context;
    WsTestClient client;
};

// `extra` is raw JSON spliced in before the closing brace, so it must bring its own leading comma.
// For example, addNode(2, 1, 0, R"(,"locked":true)") ends in "nodeType":0,"locked":true}.
std::string addNode(int channel, int nodeId, int nodeType, const std::string& extra = "") {
    return R"({"type":"dsp_add_node","channel":)" + std::to_string(channel) + R"(,"nodeId":)" +
           std::to_string(nodeId) + R"(,"nodeType":)" + std::to_string(nodeType) + extra + "}";
}

TEST_F(RackOverTheWire, APitchNodeAddedOverTheWireRunsInChannelZerosLiveRack) {
    // The parameter is sent straight after the add, without waiting for a pass, so this also
    // checks that a node can be addressed while its add may still be queued. A value of 12 should
    // double the pitch, as twelve semitones do.
    EXPECT_EQ(sendAll(client, {addNode(0, 12, 15),
                               R"({"type":"dsp_set_param","channel":0,"nodeId":12,"paramIdx":0,"value":12})"}),
              std::vector<std::string>{});
    // The pong shows that the server got through the requests, not that a mix pass has taken up
    // their commands. Reading the live rack before this call could find it still empty.
    ASSERT_NO_FATAL_FAILURE(applyAll());
    ASSERT_EQ(liveIds(0), Ids{12});
    DspNode& node = *engine->mix.channels[0].rack[0];
    EXPECT_EQ(node.type(), 15);

    // The channel's block through its live rack comes out an octave up.
    const double f0 = 150.0;
    // One and a half seconds make 72000 samples, exactly 150 blocks of 480. The blocks are
    // processed in place, so after the loop this buffer holds the output, and the pitch is
    // measured on it.
    std::vector<float> voice = voicedSignal(48000, 48000 * 3 / 2, [&](int) { return f0; }, vowelA());
    ChannelStrip strip;
    ChainScratch scratch;
    for (size_t at = 0; at + 480 <= voice.size(); at += 480)
        processChannelBlock(engine->mix.channels[0], strip, scratch, voice.data() + at, 480, 1);
    EXPECT_GT(strip.processedPasses, 0u);
    const double target = 2.0 * f0;
    // The first 24000 samples are left out, so the start-up of the node does not sway the median.
    // Two percent of 300 Hz allows 294 to 306 Hz, far from the 150 Hz of an unchanged voice.
    EXPECT_NEAR(medianPitchHz(voice, 24000, 48000, 48000), target, target * 0.02);
}

TEST_F(RackOverTheWire, SoundMakingNodesAddedOverTheWireRunWithTheirParameters) {
    auto setParam = [](int nodeId, int index, int value) {
        return R"({"type":"dsp_set_param","channel":2,"nodeId":)" + std::to_string(nodeId) + R"(,"paramIdx":)" +
               std::to_string(index) + R"(,"value":)" + std::to_string(value) + "}";
    };
    // The band parameter is a choice and not a count: sending 4 is expected to give the 32 bands
    // that the telemetry check below looks for.
    EXPECT_EQ(sendAll(client, {addNode(2, 1, 20), addNode(2, 2, 36), addNode(2, 3, 37), addNode(2, 4, 39),
                               setParam(1, VocoderNode::kBands, 4), setParam(4, SampleBedNode::kSound, 2)}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    // Each added node goes to the front of the rack.
    ASSERT_EQ(liveIds(2), (Ids{4, 3, 2, 1}));
    const auto& rack = engine->mix.channels[2].rack;
    // The types stand in rack order, the reverse of the order of adding: node 4 of type 39 is at
    // index 0, and node 1 of type 20 at index 3.
    const NodeType types[] = {39, 37, 36, 20};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rack[i]->type(), types[i]) << i;

    std::vector<float> voice = voicedSignal(48000, 48000 / 2, [](int) { return 140.0; }, vowelA());
    ChannelStrip strip;
    ChainScratch scratch;
    for (size_t at = 0; at + 480 <= voice.size(); at += 480)
        processChannelBlock(engine->mix.channels[2], strip, scratch, voice.data() + at, 480, 1);
    NodeTelemetry t;
    // The telemetry is read after half a second of audio has run through the rack, and `t` means
    // something only when the call returns true, hence the ASSERT.
    ASSERT_TRUE(readNodeTelemetry(*rack[3], t));
    EXPECT_EQ(t.vocoderBandCount, 32.0f);
    // The cast is unchecked and relies on index 0 holding the type 39 node, which the loop over
    // `types` has compared.
    EXPECT_EQ(static_cast<const SampleBedNode&>(*rack[0]).currentSound(), 2);
}

TEST_F(RackOverTheWire, EqBandsSentOverTheWireShapeTheChannelAndItsTelemetry) {
    // Each band request of this test addresses band 3 of node 7 on channel 1. `fields` needs its
    // own leading comma, or may be empty, as it is for the removal.
    auto bandRequest = [](const std::string& type, const std::string& fields) {
        return R"({"type":")" + type + R"(","channel":1,"nodeId":7,"bandId":3)" + fields + "}";
    };
    EXPECT_EQ(sendAll(client, {addNode(1, 7, 3),
                               bandRequest("dsp_add_band", R"(,"bandType":0,"frequency":1000,"gainDb":-12,"Q":1)")}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    ASSERT_EQ(liveIds(1), Ids{7});
    DspNode& node = *engine->mix.channels[1].rack[0];
    ASSERT_EQ(node.type(), 3);

    // Runs a second of a 1 kHz tone through the channel's live rack; the gain in dB.
    ChannelStrip strip;
    ChainScratch scratch;
    // The tone is overwritten by its processed form and its 1 kHz amplitude compared with 0.5, the
    // level it started at. An output amplitude of about 0.126 gives 20 * log10(0.251), or -12 dB.
    // The strip and scratch live outside the lambda and carry over from one measurement to the
    // next.
    auto gainDb = [&] {
        std::vector<float> tone = tone_probe::sine(1000, 48000);
        for (size_t at = 0; at + 480 <= tone.size(); at += 480)
            processChannelBlock(engine->mix.channels[1], strip, scratch, tone.data() + at, 480, 1);
        return 20.0 * std::log10(tone_probe::amplitudeAt(tone, 1, 0, 1000, 24000, 48000) / 0.5);
    };
    EXPECT_NEAR(gainDb(), -12.0, 0.1);
    NodeTelemetry t;
    ASSERT_TRUE(readNodeTelemetry(node, t));
    // Peak meters with a 10 ms release read a little under the crest between peaks.
    EXPECT_NEAR(t.eqInputLevelDbL, -6.02f, 0.5f);
    // An amplitude of 0.5 is -6.02 dB, and the band takes off another 12 dB, which makes -18.02 dB
    // at the output.
    EXPECT_NEAR(t.eqOutputLevelDbL, -18.02f, 0.5f);

    // Parameter 1 of a band is its gain here: the same tone moves from -12 dB to +6 dB while the
    // band's frequency and Q are not sent again.
    EXPECT_EQ(sendAll(client, {bandRequest("dsp_set_band_param", R"(,"paramIdx":1,"value":6)")}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    EXPECT_NEAR(gainDb(), 6.0, 0.1);

    EXPECT_EQ(sendAll(client, {bandRequest("dsp_set_band_enabled", R"(,"enabled":false)")}), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    EXPECT_NEAR(gainDb(), 0.0, 0.01);

    // The band is enabled again before it is removed. Otherwise the 0 dB measured next could come
    // from the disabled band and would prove nothing about the removal.
    EXPECT_EQ(sendAll(client, {bandRequest("dsp_set_band_enabled", R"(,"enabled":true)"),
                               bandRequest("dsp_remove_band", "")}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    EXPECT_NEAR(gainDb(), 0.0, 0.01);
    EXPECT_TRUE(shadowOf(1, 7).bands.empty());
}

TEST_F(RackOverTheWire, EditsKeepBothRacksInStepAndRefusalsAreOnlyPrinted) {
    OutputCapture console;
    // Node 2 at position 5 lands at the end and node 3 at -1 lands in front, giving 3, 1, 2;
    // moving index 0 to index 2 then gives 1, 2, 3. Type 65580 does not fit in 16 bits and arrives
    // as 65580 - 65536 = 44, the number in the error line checked below.
    EXPECT_EQ(sendAll(client,
                      {addNode(2, 1, 0, R"(,"locked":true)"), addNode(2, 2, 0, R"(,"listPos":5)"),
                       addNode(2, 3, 0, R"(,"listPos":-1)"), addNode(2, 4, 65580),
                       R"({"type":"dsp_add_node","channel":2,"nodeType":0})",
                       R"({"type":"dsp_remove_node","channel":2,"nodeId":17})",
                       R"({"type":"dsp_reorder_node","channel":2,"fromIdx":0,"toIdx":2})",
                       R"({"type":"dsp_add_band","channel":2,"nodeId":1,"bandId":4})",
                       R"({"type":"dsp_bypass_node","channel":2,"nodeId":1,"bypassed":true})"}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    EXPECT_EQ(shadowIds(2), (Ids{1, 2, 3}));
    EXPECT_EQ(liveIds(2), (Ids{1, 2, 3}));

    const NodeShadow first = shadowOf(2, 1);
    EXPECT_EQ(first.bypassed, 1);
    EXPECT_EQ(first.locked, 1) << "a bypass without \"locked\" leaves the lock";
    // The request named just a band id, so the values checked here are the defaults a new band
    // takes: type 0, 1000 Hz, 0 dB, a Q of 1, and enabled.
    ASSERT_EQ(first.bands.size(), 1u);
    const ShadowBand& band = first.bands[0];
    EXPECT_EQ(band.bandId, 4u);
    EXPECT_EQ(band.bandType, 0);
    EXPECT_EQ(band.frequency, 1000.0f);
    EXPECT_EQ(band.gainDb, 0.0f);
    EXPECT_EQ(band.Q, 1.0f);
    EXPECT_EQ(band.enabled, 1);
    EXPECT_TRUE(engine->mix.channels[2].rack[0]->bypassed);
    EXPECT_EQ(engine->mix.channels[2].rack[0]->lockSwitch.requestedLock, 1);

    const std::string out = console.out(), err = console.err();
    // The tags tell two kinds of refusal apart: [wire] for a request that lacks a field, and
    // [rack] for a complete request naming a node that the rack does not hold.
    EXPECT_EQ(countOf(out, "[wire] REFUSED dsp_add_node: nodeId is missing; nothing changed\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "[rack] REFUSED dsp_remove_node: channel 2 has no node 17; nothing changed\n"), 1u) << out;
    EXPECT_EQ(countOf(err, "[AudioEngine] addDspNode ch2 nodeId=4 type=44 \xE2\x80\x94 makeDspNode returned nullptr "
                           "(unsupported type)\n"),
              1u)
        << err;

    // This is the counterpart of the earlier bypass: when "locked" is present, its value is taken,
    // so false clears the lock in the shadow record and in the live node alike.
    EXPECT_EQ(sendAll(client, {R"({"type":"dsp_bypass_node","channel":2,"nodeId":1,"bypassed":false,"locked":false})"}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    EXPECT_EQ(shadowOf(2, 1).locked, 0);
    EXPECT_EQ(engine->mix.channels[2].rack[0]->lockSwitch.requestedLock, 0);
}

TEST_F(RackOverTheWire, AChannelsRackStopsAtSixtyFourNodes) {
    OutputCapture console;
    std::vector<std::string> requests;
    // The sixty-fifth add is one past the limit. It must be refused before either rack takes it,
    // or the two sizes below would differ from 64 or from each other.
    for (int id = 1; id <= 65; ++id) requests.push_back(addNode(3, id, 0));
    EXPECT_EQ(sendAll(client, requests), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    EXPECT_EQ(shadowIds(3).size(), 64u);
    EXPECT_EQ(liveIds(3).size(), 64u);
    EXPECT_EQ(countOf(console.out(), "[rack] REFUSED dsp_add_node: channel 3 already holds 64 nodes, the most a rack "
                                     "takes; nothing changed\n"),
              1u);
}

// More removals than the retire rings have slots: the server frees what the
// passes retire, so the engine keeps taking commands.
TEST_F(RackOverTheWire, ManyRemovalsKeepTheEngineTakingCommands) {
    for (int round = 0; round < 20; ++round) {
        const int id = 100 + round;
        ASSERT_EQ(sendAll(client, {addNode(5, id, 0)}), std::vector<std::string>{});
        // The add is applied before the removal is sent, so in each round the node has really
        // stood in the live rack and has to be retired by a pass.
        ASSERT_NO_FATAL_FAILURE(applyAll());
        ASSERT_EQ(sendAll(client, {"{\"type\":\"dsp_remove_node\",\"channel\":5,\"nodeId\":" + std::to_string(id) + "}"}),
                  std::vector<std::string>{});
        ASSERT_NO_FATAL_FAILURE(applyAll());
    }
    EXPECT_EQ(liveIds(5), Ids{});
    // The freeing happens on another thread, so the test has to wait for it. Equal read and write
    // indexes mean that the ring is empty; the overflow count then shows that no batch ever found
    // it full.
    EXPECT_TRUE(waitFor([&] {
        return engine->retirement.commandRetireRing.readIndex.load() == engine->retirement.commandRetireRing.writeIndex.load();
    })) << "the level thread did not free the retired batches";
    EXPECT_EQ(engine->retirement.commandRetireRing.overflow.load(), 0u);
}

// The built engine program: the same requests, its console and its silence.
TEST(RackOverTheWireProgram, TheEngineProgramAnswersNoRackRequest) {
    EngineFixture fixture;
    auto child = fixture.startListening();
    ASSERT_TRUE(child);
    WsTestClient client;
    ASSERT_TRUE(client.open(9001));
    answersUpToPong(client);
    // Three of these requests are refused on the console: one add lacks its nodeId, one removal
    // names an absent node, and the reorder lacks its toIdx. The add of type 65580 fails as type
    // 44 on the error stream.
    const std::vector<std::string> requests = {
        addNode(0, 12, 15),
        addNode(0, 13, 65580),
        R"({"type":"dsp_add_node","channel":0,"nodeType":15})",
        R"({"type":"dsp_remove_node","channel":2,"nodeId":17})",
        R"({"type":"dsp_reorder_node","channel":0,"fromIdx":0})",
        R"({"type":"dsp_set_param","channel":0,"nodeId":12,"paramIdx":0,"value":12})",
        R"({"type":"dsp_add_band","channel":0,"nodeId":12,"bandId":1})",
        R"({"type":"dsp_remove_band","channel":0,"nodeId":12,"bandId":1})",
        R"({"type":"dsp_set_band_param","channel":0,"nodeId":12,"bandId":1,"paramIdx":0,"value":500})",
        R"({"type":"dsp_set_band_enabled","channel":0,"nodeId":12,"bandId":1})",
        R"({"type":"dsp_bypass_node","channel":0,"nodeId":12,"bypassed":true})",
        R"({"type":"dsp_set_monitor_mode","channel":0,"nodeId":12,"mode":1})",
        R"({"type":"dsp_remove_node","channel":0,"nodeId":12})",
    };
    EXPECT_EQ(sendAll(client, requests), std::vector<std::string>{});
    // The signal ends the program, and waiting for its exit before reading the console means that
    // late lines are included in the counts.
    child->signal(SIGINT);
    ASSERT_TRUE(child->wait());
    const std::string out = child->out(), err = child->err();
    EXPECT_EQ(countOf(err, "[AudioEngine] addDspNode ch0 nodeId=13 type=44 \xE2\x80\x94 makeDspNode returned nullptr "
                           "(unsupported type)\n"),
              1u)
        << err;
    EXPECT_EQ(countOf(out, "[wire] REFUSED dsp_add_node: nodeId is missing; nothing changed\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "[rack] REFUSED dsp_remove_node: channel 2 has no node 17; nothing changed\n"), 1u) << out;
    EXPECT_EQ(countOf(out, "[wire] REFUSED dsp_reorder_node: toIdx is missing; nothing changed\n"), 1u) << out;
    // The total equals the three refusals checked above, so none of the other requests was
    // refused.
    EXPECT_EQ(countOf(out, "REFUSED"), 3u) << out;
    EXPECT_EQ(countOf(err, "addDspNode"), 1u) << err;
}

TEST_F(RackOverTheWire, TimeEffectsAddedOverTheWireRunLiveWithTheirParameters) {
    // The delay-line family and the beds each join channel 2's live rack.
    std::vector<std::string> requests;
    // Each id is 100 plus the type, which lets the loop below recover the expected type from the
    // node itself: id 113 must be of type 13.
    for (int type : {12, 13, 14, 18, 19, 21, 32}) requests.push_back(addNode(2, uint32_t(100 + type), type));
    EXPECT_EQ(sendAll(client, requests), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    // Each add goes to the front of the rack.
    ASSERT_EQ(liveIds(2), (Ids{132, 121, 119, 118, 114, 113, 112}));
    for (const auto& node : engine->mix.channels[2].rack) EXPECT_EQ(node->type(), node->nodeId - 100);

    // A tempo-locked delay set over the wire echoes an impulse 250 ms (and one sample) later.
    auto param = [](int index, double value) {
        return R"({"type":"dsp_set_param","channel":3,"nodeId":5,"paramIdx":)" + std::to_string(index) +
               R"(,"value":)" + std::to_string(value) + "}";
    };
    EXPECT_EQ(sendAll(client, {addNode(3, 5, 13), param(6, 1), param(1, 0), param(2, 100)}), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    ASSERT_EQ(liveIds(3), Ids{5});
    ChannelStrip strip;
    ChainScratch scratch;
    std::vector<float> x(48000, 0.0f);
    x[480] = 0.5f;
    for (size_t at = 0; at + 480 <= x.size(); at += 480)
        processChannelBlock(engine->mix.channels[3], strip, scratch, x.data() + at, 480, 1);
    // The search starts one sample past the impulse, so any dry signal left at 480 cannot win. The
    // comparison is strict, so the earliest of equally loud samples is kept.
    size_t loudest = 481;
    for (size_t i = 481; i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[loudest])) loudest = i;
    // At 48000 samples a second, 250 ms is 12000 samples. With the extra one, the echo of the
    // impulse at 480 is due at 12481.
    EXPECT_EQ(loudest, 480u + 12001u);
}

TEST_F(RackOverTheWire, TheAutotuneHarmonizerAndFormantNodesAreMadeAndSetOverTheWire) {
    auto setParam = [](int channel, int nodeId, int index, float value) {
        return R"({"type":"dsp_set_param","channel":)" + std::to_string(channel) + R"(,"nodeId":)" +
               std::to_string(nodeId) + R"(,"paramIdx":)" + std::to_string(index) + R"(,"value":)" +
               std::to_string(value) + "}";
    };
    // Autotune on channel 0 in A major pentatonic, snapping at once with the resynthesis.
    EXPECT_EQ(sendAll(client, {addNode(0, 21, 22), setParam(0, 21, 0, 9), setParam(0, 21, 1, 5), setParam(0, 21, 2, 0),
                               setParam(0, 21, 9, 1), addNode(1, 22, 24), setParam(1, 22, 0, 5), addNode(2, 23, 38)}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    // The nodes sit on three different channels, so each rack holds a single node and the audio
    // shows that node's work alone. At 48 kHz the latencies of 1200 and 1250 samples are 25 ms and
    // about 26 ms.
    const struct {
        uint32_t channel, nodeId;
        NodeType type;
        int latency;
    } expected[] = {{0, 21, 22, 1200}, {1, 22, 24, 0}, {2, 23, 38, 1250}};
    ChainScratch scratch;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.type);
        ASSERT_EQ(liveIds(e.channel), Ids{e.nodeId});
        DspNode& node = *engine->mix.channels[e.channel].rack[0];
        EXPECT_EQ(node.type(), e.type);
        // A new strip for each node keeps the state of one channel's run out of the next one's;
        // the scratch is shared between them.
        ChannelStrip strip;
        std::vector<float> tone = sineSignal(48000, 48000 * 2, 450.0);
        for (size_t at = 0; at + 480 <= tone.size(); at += 480)
            processChannelBlock(engine->mix.channels[e.channel], strip, scratch, tone.data() + at, 480, 1);
        EXPECT_EQ(node.latencySamples(48000), e.latency);
        if (e.type == 22) {
            // The 450 Hz input lies about 39 cents above A at 440 Hz, the nearest note of the
            // scale. The tolerance of 1 Hz rules out an uncorrected tone, and the first second is
            // skipped.
            EXPECT_NEAR(medianPitchHz(tone, 48000, 40000, 48000), 440.0, 1.0);
        }
    }
}

TEST_F(RackOverTheWire, NoiseSuppressionAndDeBreathTakeTheirParametersOverTheWire) {
    EXPECT_EQ(sendAll(client, {addNode(1, 20, 5), addNode(1, 21, 34),
                               R"({"type":"dsp_set_param","channel":1,"nodeId":20,"paramIdx":0,"value":0})",
                               R"({"type":"dsp_set_param","channel":1,"nodeId":21,"paramIdx":2,"value":120})"}),
              std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    ASSERT_EQ(liveIds(1).size(), 2u);
    // The order of the two nodes does not matter here, so they are looked up by id. The fallback
    // to the first node needs a rack that is not empty, which the size check above ensures, and
    // the type checks below expose a wrong node.
    auto nodeWithId = [&](uint32_t id) -> DspNode& {
        for (const auto& node : engine->mix.channels[1].rack)
            if (node->nodeId == id) return *node;
        return *engine->mix.channels[1].rack[0];
    };
    DspNode& suppressor = nodeWithId(20);
    DspNode& deBreath = nodeWithId(21);
    EXPECT_EQ(suppressor.type(), 5);
    EXPECT_EQ(deBreath.type(), 34);
    EXPECT_EQ(suppressor.latencySamples(48000), 1440);
    // 5760 samples are 120 ms at 48 kHz, the value just sent as parameter 2, so the latency
    // follows that parameter. The suppressor's 1440 samples are 30 ms.
    EXPECT_EQ(deBreath.latencySamples(48000), 5760);

    // Mix 0 makes the suppressor a plain delay of its input.
    std::vector<float> block(480, 0.25f);
    // The node is run by itself, without the other node's delay. Its 1440 samples span three
    // blocks, so the fourth run gives back the 0.25 of the first. The block is processed in place
    // and not refilled, so the later runs are fed the output of the earlier ones.
    for (int i = 0; i < 4; ++i) runDspNode(suppressor, block.data(), 480, 1, 48000);
    EXPECT_EQ(block[479], 0.25f);
}

}  // namespace

TEST_F(RackOverTheWire, ColourNodesAddedAndSetOverTheWireRunInTheLiveRack) {
    // Each colour type with one parameter sent after it; the saturator's sets its oversampling.
    const struct {
        int nodeType, paramIdx;
        float value;
    } kinds[] = {{11, 5, 1},  {17, 0, 120}, {23, 0, 4},   {25, 0, 80}, {26, 0, 220}, {27, 2, 0},
                 {28, 0, 60}, {30, 6, 150}, {31, 4, 30}, {33, 1, 70}, {35, 0, 50}};
    std::vector<std::string> requests;
    Ids expected;
    int nodeId = 20;
    for (const auto& k : kinds) {
        requests.push_back(addNode(2, nodeId, k.nodeType));
        requests.push_back(R"({"type":"dsp_set_param","channel":2,"nodeId":)" + std::to_string(nodeId) +
                           R"(,"paramIdx":)" + std::to_string(k.paramIdx) + R"(,"value":)" +
                           std::to_string(k.value) + "}");
        expected.push_back(uint32_t(nodeId++));
    }
    EXPECT_EQ(sendAll(client, requests), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(applyAll());
    // Without a list position each node goes in front of the ones before it.
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(liveIds(2), expected);
    const size_t n = std::size(kinds);
    // Since each add went in front, kind i stands at index n - 1 - i: with eleven kinds, the first
    // one is at index 10 and the last at index 0.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(engine->mix.channels[2].rack[n - 1 - i]->type(), kinds[i].nodeType) << i;
    EXPECT_EQ(engine->mix.channels[2].rack[n - 1]->latencySamples(48000), 12) << "oversampling was switched on";
}

}  // namespace rack_wire_test
