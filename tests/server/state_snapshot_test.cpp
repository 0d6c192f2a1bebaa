// The state_snapshot reply: its exact text for a fresh mixer, the routes that
// differ from the default, the persona entries, and a real engine's read side.
#include <stdlib.h>

#include <memory>

#include "engine/core/audio_engine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/server/dispatch_fixture.h"
#include "tests/support/temp_dir.h"

namespace state_snapshot_test {

namespace {
using Frames = std::vector<std::string>;

// The comma goes before each item but the first, so the result fits between JSON brackets as it
// stands; a count of 0 gives an empty text.
std::string repeated(const std::string& item, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text;
}

// Sends one request through the dispatcher and returns the sender's reply, checking on the way
// that nothing was printed and that the other client got no frame. With no frame or several, it
// returns a text that is not JSON, so a comparison or a parse of it fails.
struct Snapshot : DispatchFixture {
    std::string snapshot(const std::string& request = R"({"type":"state_snapshot"})") {
        const HandledRequest h = handle(request);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(taken(*other), Frames{}) << "the snapshot goes to the sender alone";
        const Frames frames = taken(*sender);
        return frames.size() == 1 ? frames[0] : "no single reply";
    }
};

const std::string kFreshChannel = R"({"mono":false,"muted":false,"offsetMs":0,"side":0,"soloed":false,"volume":1.0})";
const std::string kFreshPersona = R"({"dspMode":false,"dspVoiceId":"","enabled":false,"voiceId":""})";
}  // namespace

// Compares the raw text rather than parsed JSON, since parsing would sort the keys and hide a
// change in their order. The second request carries members the snapshot does not use, and must
// get the same reply.
TEST_F(Snapshot, AFreshMixerIsWrittenInFullInKeyOrder) {
    const std::string expected = R"({"app":{},"busAlign":[false,false,false,false,false,false],"channelAlign":false,)"
                                 R"("channels":[)" + repeated(kFreshChannel, 7) + R"(],"outputs":[)" +
                                 repeated(R"({"muted":false,"volume":1.0})", 12) + R"(],"persona":[)" +
                                 repeated(kFreshPersona, 7) + R"(],"routes":[],"type":"state_snapshot"})";
    EXPECT_EQ(snapshot(), expected);
    EXPECT_EQ(snapshot(R"({"type":"state_snapshot","channel":3,"extra":[1]})"), expected);
}

TEST_F(Snapshot, ChangedStateRoutesAndPersonaEntriesAreShown) {
    fake.shadow.channels[1] = {0.8f, 1, 1, 20};
    fake.shadow.outputs[11] = {0.0f, 1};
    fake.shadow.routes.at(2, 0) = {1, 0.8f};
    fake.shadow.routes.at(0, 3) = {1, 1.0f};
    // A route is listed when either part differs from disabled at gain 1.0: this one is disabled,
    // yet its gain of 0.5 puts it in the reply. The routes are set out of order here, and the
    // reply sorts them by channel, then strip.
    fake.shadow.routes.at(0, 1) = {0, 0.5f};
    fake.shadow.routes.at(0, 11) = {0, 1.0f};  // the default: not listed
    fake.mono[1] = true;
    fake.side[1] = 2;
    fake.align = true;
    fake.busAligned[5] = true;
    {
        // The inner block releases the mutex before snapshot() handles the request on this same
        // thread.
        std::lock_guard<std::mutex> lock(server.personaShadowMutex);
        server.personaShadow[2] = {true, true, "deep", 4, "v\u00e9"};
        server.personaShadow[3] = {false, false, "", 7, "kept"};  // disabled after a request
    }
    const nlohmann::json j = nlohmann::json::parse(snapshot());
    // 0.8f has no exact binary form, so widening it to double prints 0.800000011920929; the 0.5
    // gain below is exact and prints short.
    EXPECT_EQ(j["channels"][1].dump(),
              R"({"mono":true,"muted":true,"offsetMs":20,"side":2,"soloed":true,"volume":0.800000011920929})");
    EXPECT_EQ(j["outputs"][11].dump(), R"({"muted":true,"volume":0.0})");
    EXPECT_EQ(j["routes"].dump(), R"([{"channel":0,"enabled":false,"gain":0.5,"strip":1},)"
                                  R"({"channel":0,"enabled":true,"gain":1.0,"strip":3},)"
                                  R"({"channel":2,"enabled":true,"gain":0.800000011920929,"strip":0}])");
    EXPECT_EQ(j["persona"][2].dump(-1, ' ', false), R"({"dspMode":true,"dspVoiceId":"deep","enabled":true,"voiceId":"vé"})");
    EXPECT_EQ(j["persona"][3].dump(), R"({"dspMode":false,"dspVoiceId":"","enabled":false,"voiceId":"kept"})");
    EXPECT_EQ(j["channelAlign"], true);
    EXPECT_EQ(j["busAlign"].dump(), "[false,false,false,false,false,true]");
}

TEST(SnapshotOfAnEngine, AFreshEngineAlignsEveryBusAndTheSettersShowAtOnce) {
    TempDir root;
    // Set before the engine is built, so that its simulated files can land in the temporary
    // directory, which outlives the engine.
    setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1);
    {
        AudioEngine engine({}, {}, {});
        // The server holds a pointer to the engine, so the engine is declared first and destroyed
        // last. The block ends both before the shared memory is released below.
        EngineServer server(9001, R"({"type":"devices"})", "", &engine);
        auto client = std::make_shared<EngineServer::ClientConn>(INVALID_SOCKET);
        server.clients = {client};
        const auto snapshot = [&] {
            handleRequestText(server, client, R"({"type":"state_snapshot"})");
            const Frames frames = DispatchFixture::taken(*client);
            return frames.size() == 1 ? nlohmann::json::parse(frames[0]) : nlohmann::json();
        };
        EXPECT_EQ(snapshot()["busAlign"].dump(), "[true,true,true,true,true,true]");
        engine.setBusAlign(2, false);
        engine.setInputMono(4, true);
        engine.setChannelAlign(true);
        // Only the gain is set, so the route stays disabled and is listed for its gain alone; 0.25
        // is exact in a float and prints unchanged.
        engine.setRouteGain(5, 7, 0.25f);
        engine.setChannelOffset(6, 15);
        const nlohmann::json j = snapshot();
        EXPECT_EQ(j["busAlign"].dump(), "[true,true,false,true,true,true]");
        EXPECT_EQ(j["channels"][4]["mono"], true);
        EXPECT_EQ(j["channels"][6]["offsetMs"], 15);
        EXPECT_EQ(j["channelAlign"], true);
        EXPECT_EQ(j["routes"].dump(), R"([{"channel":5,"enabled":false,"gain":0.25,"strip":7}])");
    }
    releaseDriverSharedMemory();
}

}  // namespace state_snapshot_test
