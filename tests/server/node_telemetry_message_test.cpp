// Node telemetry on the wire: every node type's members against a golden text,
// the two forms of one tick's levels message, and a watcher of a real engine
// that switches its watch on and off.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/channels/channel_processing.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/server/client_conn.h"
#include "engine/server/level_tick.h"
#include "engine/server/node_telemetry_message.h"
#include "platform/sim/virtual_driver.h"
#include "tests/server/socket_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/support/ws_test_client.h"

namespace node_telemetry_message_test {

namespace {
// A record with a distinct value in every 4-byte field after the frame: the
// integer fields hold minus their word index, the float fields the word index
// plus 0.123456 with alternating signs (so every format's digits show), and
// the side-chain band count holds 5.
NodeTelemetry syntheticRecord(uint16_t type) {
    // Byte offsets, not word numbers, and tied to the layout of NodeTelemetry: when a field is
    // added or moved, this set and the golden file have to follow, or an integer field gets the
    // bits of a float.
    static const std::set<size_t> kIntegerFields = {24, 64, 68, 396, 504, 924, 1852};
    NodeTelemetry record;
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    // Starts behind the first 8 bytes, which are filled with the id and type at the end. An
    // integer field at offset 24 is word 6 and gets -6; a float field at 28 would get -7.123456
    // and one at 32 gets 8.123456, so two swapped members show up in the text.
    for (size_t offset = 8; offset < sizeof record; offset += 4) {
        const size_t word = offset / 4;
        // Tested before the integer set because this field is a count: a negative word index would
        // not be a usable number of bands.
        if (offset == offsetof(NodeTelemetry, scBandDuckCount)) {
            const int32_t count = 5;
            std::memcpy(bytes + offset, &count, 4);
        } else if (kIntegerFields.count(offset)) {
            const int32_t value = -int32_t(word);
            std::memcpy(bytes + offset, &value, 4);
        } else {
            const float value = float((word % 2 ? -1.0 : 1.0) * (double(word) + 0.123456));
            std::memcpy(bytes + offset, &value, 4);
        }
    }
    // Above 2147483647 on purpose, so an id written as a signed 32-bit number would come out
    // negative and miss the golden text.
    record.nodeId = 4000000000u + type;
    record.type = type;
    return record;
}

// A file that cannot be opened gives an empty list and no error here; the caller's size check is
// what reports it.
std::vector<std::string> goldenLines() {
    std::ifstream in(std::string(VOCARI_TEST_DATA_DIR) + "/node_telemetry/one_record_per_type.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text frames a peer can read now, in order.
std::vector<std::string> framesAtPeer(const SocketPair& pair) {
    std::vector<std::string> texts;
    // Takes whatever bytes arrived as one string, which may hold several frames back to back, and
    // the loop walks them by their lengths.
    const std::string bytes = pair.readPeer(100);
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        size_t length = static_cast<uint8_t>(bytes[at + 1]) & 0x7F, header = 2;
        // A 7-bit length of 126 means that the real one follows in two bytes, high byte first:
        // 126, 1, 44 is a frame of 300 bytes.
        if (length == 126) {
            length = (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
            header = 4;
        }
        // The 64-bit length form is not read, and a frame whose payload is not complete ends the
        // walk, so the caller sees whole texts and never a piece of one.
        if (length == 127 || at + header + length > bytes.size()) break;
        texts.push_back(bytes.substr(at + header, length));
        at += header + length;
    }
    return texts;
}
}  // namespace

TEST(NodeTelemetryObject, EveryTypeWritesItsMembersInTheirOrderAndFormats) {
    const std::vector<std::string> golden = goldenLines();
    // Has to stop the test on a mismatch, since the loop takes its range from the file: a short
    // file would otherwise pass with types left untested.
    ASSERT_EQ(golden.size(), 45u) << "one line for each type 0 to 44";
    for (uint16_t type = 0; type < golden.size(); ++type) {
        std::string text;
        // The channel runs through 0 to 6 with the type, so type 15 is written for channel 1 with
        // node id 4000000015.
        appendNodeTelemetryObject(text, NodeTelemetrySlot{uint32_t(type % 7), syntheticRecord(type)});
        EXPECT_EQ(text, golden[type]) << "type " << type;
    }
}

namespace {
class TelemetryStep : public testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices"})", "", engine.get());
        // The published list is guarded by this mutex, here and where a test clears it. Two
        // records on channel 2 are enough to show the comma between objects.
        std::lock_guard<std::mutex> lock(engine->published.statusMutex);
        for (uint16_t type : {1, 42}) engine->published.publishedTelemetry.push_back({2, syntheticRecord(type)});
    }
    void TearDown() override {
        server.reset();
        engine.reset();
        releaseDriverSharedMemory();
    }
    // Wraps the server end of the pair, so what is flushed to this client can be read at the other
    // end. The watch flag is set directly, without a request.
    std::shared_ptr<EngineServer::ClientConn> client(SocketPair& pair, bool watching) {
        auto conn = std::make_shared<EngineServer::ClientConn>(pair.server);
        conn->telemetryWatch = watching;
        return conn;
    }

    TempDir root;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
    std::vector<NodeTelemetrySlot> copy;
    // Has no closing brace: appendNodeTelemetry adds the array or not and closes the object
    // itself.
    const std::string prefix = R"({"type":"levels","persona_active_count":0)";
};
}  // namespace

TEST_F(TelemetryStep, WatchersGetTheArrayAndEveryOtherClientTheShortForm) {
    SocketPair a, b, c;
    const EngineServer::ClientList clients = {client(a, false), client(b, true), client(c, true)};
    std::string levels = prefix;
    appendNodeTelemetry(*server, clients, levels, copy);
    // Nothing is read from the peers before this, because the call above leaves the messages in
    // the outboxes and the flush sends them.
    server->flushOutboxes(clients);

    std::string objects;
    // Built with the same formatter the server uses, so this test pins the array around the
    // objects and who receives it; the golden test pins the digits.
    appendNodeTelemetryObject(objects, {2, syntheticRecord(1)});
    objects += ',';
    appendNodeTelemetryObject(objects, {2, syntheticRecord(42)});
    const std::string full = prefix + R"(,"node_telemetry":[)" + objects + "]}";
    EXPECT_EQ(framesAtPeer(a), std::vector<std::string>{prefix + "}"});
    EXPECT_EQ(framesAtPeer(b), std::vector<std::string>{full});
    EXPECT_EQ(framesAtPeer(c), std::vector<std::string>{full});
    // The caller's string ends as the short form even though two clients were sent the long one.
    EXPECT_EQ(levels, prefix + "}");
    EXPECT_EQ(copy.size(), 2u);
}

TEST_F(TelemetryStep, TheListIsCopiedOnlyForAWatcherOrTheDropWatch) {
    SocketPair a;
    const EngineServer::ClientList clients = {client(a, false)};
    std::string levels = prefix;
    appendNodeTelemetry(*server, clients, levels, copy);
    server->flushOutboxes(clients);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(framesAtPeer(a), std::vector<std::string>{prefix + "}"});

    // Stands in for a pending drop watch: the list is now copied with no watcher present, and the
    // client's message stays the same.
    server->dropWatchPending = true;
    levels = prefix;
    appendNodeTelemetry(*server, clients, levels, copy);
    server->flushOutboxes(clients);
    EXPECT_EQ(copy.size(), 2u) << "the drop watch reads the list";
    EXPECT_EQ(framesAtPeer(a), std::vector<std::string>{prefix + "}"}) << "but no client sees it";

    {
        std::lock_guard<std::mutex> lock(engine->published.statusMutex);
        engine->published.publishedTelemetry.clear();
    }
    SocketPair w;
    levels = prefix;
    const EngineServer::ClientList watcher = {client(w, true)};
    appendNodeTelemetry(*server, watcher, levels, copy);
    server->flushOutboxes(watcher);
    // With nothing published a watcher still gets the member, as an empty array, which it can tell
    // from the short form that has no such member.
    EXPECT_EQ(framesAtPeer(w), std::vector<std::string>{prefix + R"(,"node_telemetry":[]})"});
}

namespace {
// Messages the engine sends on its own schedule.
bool isLevels(const std::string& text) { return text.starts_with(R"({"type":"levels")"); }

// An engine that is only prepared, served on 127.0.0.1:9001; the test is its mix thread.
class TelemetryOverTheWire : public testing::Test {
protected:
    void SetUp() override {
        setenv("VOCARI_SIM_ROOT", sim.path().c_str(), 1);
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        engine->prepare(false);
        server = std::make_unique<EngineServer>(9001, R"({"type":"devices"})", "", engine.get());
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(watcher.open());
        ASSERT_TRUE(other.open());
    }
    // Clients close before the server that serves them, and the server goes before the engine it
    // points to.
    void TearDown() override {
        watcher.close();
        other.close();
        server.reset();
        engine.reset();
        releaseDriverSharedMemory();
    }
    // Sends the request and a ping; once the pong is read, every later levels
    // message comes from a tick that saw the request.
    void sendAndSettle(WsTestClient& client, const std::string& request) {
        ASSERT_TRUE(client.sendText(request));
        ASSERT_TRUE(client.sendText(R"({"type":"ping"})"));
        // Messages read on the way to the pong are thrown away, among them levels messages from
        // before the request. The bound turns a missing pong into a failure instead of an endless
        // loop.
        for (int i = 0; i < 2000; ++i)
            if (client.readText() == R"({"type":"pong"})") return;
        FAIL() << "no pong";
    }
    // Skips other messages. An empty text from readText ends the search at once and is returned,
    // so the caller's own check fails and prints it.
    std::string nextLevels(WsTestClient& client) {
        for (int i = 0; i < 100; ++i) {
            const std::string text = client.readText();
            if (text.empty() || isLevels(text)) return text;
        }
        return {};
    }
    void applyAll() {
        ASSERT_TRUE(waitFor([&] {
            // The pass runs before the mutex is taken, and both places are checked afterwards,
            // because a command can have left the engine's queue and still be held in the context.
            runMixPass(engine->mixRecords(), context, false);
            std::lock_guard<std::mutex> lock(engine->control.engineMutex);
            return engine->control.commands.empty() && context.commands.held.empty();
        }, std::chrono::milliseconds(5000)));
    }

    TempDir sim;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<EngineServer> server;
    MixThreadContext context;
    WsTestClient watcher, other;
};
}  // namespace

TEST_F(TelemetryOverTheWire, APitchNodeIsShownToTheWatcherUntilItStopsWatching) {
    sendAndSettle(watcher, R"({"type":"dsp_add_node","channel":0,"nodeId":12,"nodeType":15})");
    sendAndSettle(watcher, R"({"type":"dsp_set_param","channel":0,"nodeId":12,"paramIdx":3,"value":1})");
    // A fatal assertion inside a helper leaves only that helper; this wrapper makes the test
    // itself stop when the commands were not applied.
    ASSERT_NO_FATAL_FAILURE(applyAll());
    // The channel has no input stream here: one block through its rack, as a
    // pass would run it, and the node knows its rate and latency.
    std::vector<float> block(480 * 2, 0.0f);
    ChannelStrip strip;
    ChainScratch scratch;
    processChannelBlock(engine->mix.channels[0], strip, scratch, block.data(), 480, 2);
    // Comes after the block, so that this pass finds the rack in the state the block left.
    runMixPass(engine->mixRecords(), context, false);

    sendAndSettle(watcher, R"({"type":"node_telemetry_watch","on":true})");
    const std::string watched = nextLevels(watcher);
    // The position is kept to cut the message in two: the text before it must match the end of a
    // short message without its brace.
    const size_t member = watched.find(R"(,"node_telemetry":[{"channel":0,"nodeId":12,"type":15,)");
    ASSERT_NE(member, std::string::npos) << watched;
    EXPECT_TRUE(watched.ends_with(R"(,"pitchShifterLatencyMs":52.08}]})")) << watched.substr(member);
    EXPECT_NE(watched.find(R"(,"pitchShifterInEnvDb":[)"), std::string::npos);
    EXPECT_TRUE(watched.substr(0, member).ends_with(R"(,"persona_active_count":0)"));

    const std::string unwatched = nextLevels(other);
    EXPECT_TRUE(unwatched.ends_with(R"(,"persona_active_count":0})")) << unwatched;
    EXPECT_EQ(unwatched.find("node_telemetry"), std::string::npos);

    sendAndSettle(watcher, R"({"type":"node_telemetry_watch","on":false})");
    const std::string after = nextLevels(watcher);
    EXPECT_TRUE(after.ends_with(R"(,"persona_active_count":0})")) << after;
}

TEST_F(TelemetryStep, ABypassDelayFaultIsWarnedOnceInTheServersLife) {
    const auto tick = [&] {
        testing::internal::CaptureStdout();
        // The level state belongs to the server and is handed in at each tick, so it carries over
        // from one call to the next.
        runLevelTick(*server, server->levelState);
        return testing::internal::GetCapturedStdout();
    };
    tick();  // the first tick notes the clock source
    EXPECT_EQ(tick(), "");
    engine->published.bypassShortBlocks = 3;
    EXPECT_EQ(tick(),
              "[vocari-engine] a node bypass delay was too short 3 time(s) -- some effect declares less latency than "
              "it uses, and bypassing it will step the audio. This is a bug in the effect, not the rack.\n");
    // A higher count brings no second warning: it is tied to the server's life, not to a rise in
    // the number.
    engine->published.bypassShortBlocks = 900;
    EXPECT_EQ(tick(), "");
}

}  // namespace node_telemetry_message_test
