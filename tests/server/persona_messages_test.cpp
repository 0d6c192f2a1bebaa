// The persona requests against a fake engine: the refusal lines, what reaches
// the engine, the broadcasts and the server's persona shadow.
#include <stdlib.h>
#include <sys/stat.h>

#include "engine/base/console_line.h"
#include "tests/server/dispatch_fixture.h"
#include "tests/support/temp_dir.h"

namespace persona_messages_test {

namespace {
using Calls = std::vector<std::string>;
using Frames = std::vector<std::string>;

// The two endings of a refusal. Requests that would build a voice end with the first, those that
// adjust a playing voice with the second; both carry the newline, so a table entry is the complete
// output of its request.
constexpr const char* kBuild = "; nothing was built and nothing already playing changed\n";
constexpr const char* kLive = "; the voice playing on it was not changed\n";

// One request and the whole text it must print; the test compares for equality, so a changed word
// or a second line fails.
struct RefusalCase {
    const char* request;
    std::string line;
};

// Several rows sit one step past a limit whose last good value is in kAccepted: blockMs 4 and 971
// here against 5 and 970 there, pitch 49 against -48, controlIndex 8 against 7. A missing
// speakerId counts as 0 and is refused as a row, while a missing channel, pitch or indexRate is
// refused as missing. 3000000000 fails the 32-bit range before any row is looked up. Channel 7
// gets no ch7 tag, since there is no such channel.
const RefusalCase kRefusals[] = {
    {R"({"type":"persona_enable","channel":2,"speakerId":3,"nprobe":100})",
     std::string("[persona] REFUSED persona_enable ch2: nprobe 100 is outside 1 to 64") + kBuild},
    {R"({"type":"persona_enable","channel":1,"speakerId":3,"blockMs":4})",
     std::string("[persona] REFUSED persona_enable ch1: blockMs 4 makes no whole 10 ms frame") + kBuild},
    {R"({"type":"persona_enable","channel":1,"speakerId":3,"blockMs":0})",
     std::string("[persona] REFUSED persona_enable ch1: blockMs 0 makes no whole 10 ms frame") + kBuild},
    {R"({"type":"persona_enable","channel":1,"speakerId":3,"blockMs":971})",
     std::string("[persona] REFUSED persona_enable ch1: blockMs 971 is longer than an AI stage's rings hold (970 ms "
                 "at most)") +
         kBuild},
    {R"({"type":"persona_enable","channel":1,"speakerId":3,"blockMs":12.5})",
     std::string("[persona] REFUSED persona_enable ch1: blockMs 12.5 is not a whole number") + kBuild},
    {R"({"type":"persona_enable","channel":0,"speakerId":3,"pitchBackend":3})",
     std::string("[persona] REFUSED persona_enable ch0: pitchBackend 3 is not a pitch backend this engine has (it has "
                 "0, 1 and 2)") +
         kBuild},
    {R"({"type":"persona_enable","channel":0,"speakerId":3,"pitchBackend":-1})",
     std::string("[persona] REFUSED persona_enable ch0: pitchBackend -1 is not a pitch backend this engine has (it "
                 "has 0, 1 and 2)") +
         kBuild},
    {R"({"type":"persona_enable","channel":4,"speakerId":8})",
     std::string("[persona] REFUSED persona_enable ch4: speakerId 8 is not one of the shipped voices' rows") + kBuild},
    {R"({"type":"persona_enable","channel":4,"speakerId":1})",
     std::string("[persona] REFUSED persona_enable ch4: speakerId 1 is not one of the shipped voices' rows") + kBuild},
    {R"({"type":"persona_enable","channel":4,"speakerId":-1})",
     std::string("[persona] REFUSED persona_enable ch4: speakerId -1 is not one of the shipped voices' rows") + kBuild},
    {R"({"type":"persona_enable","channel":4,"speakerId":3000000000})",
     std::string("[persona] REFUSED persona_enable ch4: speakerId 3000000000 is outside -2147483648 to 2147483647") +
         kBuild},
    {R"({"type":"persona_enable","channel":4})",
     std::string("[persona] REFUSED persona_enable ch4: speakerId 0 is not one of the shipped voices' rows") + kBuild},
    {R"({"type":"persona_enable","channel":4,"speakerId":3,"indexRate":1.5})",
     std::string("[persona] REFUSED persona_enable ch4: indexRate 1.5 is outside 0 to 1") + kBuild},
    {R"({"type":"persona_enable","channel":4,"dspMode":1})",
     std::string("[persona] REFUSED persona_enable ch4: dspMode is a JSON number, not true or false") + kBuild},
    {R"({"type":"persona_enable","channel":2,"chain":{"nodes":[]}})",
     std::string("[persona] REFUSED persona_enable ch2: chain.nodes is empty") + kBuild},
    {R"({"type":"persona_enable","channel":7})",
     "[persona] REFUSED persona_enable: channel 7 is not one of this engine's channels (0 to 6); nothing changed\n"},
    {R"({"type":"persona_prewarm"})",
     std::string("[persona] REFUSED persona_prewarm: speakerId 0 is not one of the shipped voices' rows") + kBuild},
    {R"({"type":"persona_prewarm","speakerId":8})",
     std::string("[persona] REFUSED persona_prewarm: speakerId 8 is not one of the shipped voices' rows") + kBuild},
    {R"({"type":"persona_disable","channel":7})",
     "[persona] REFUSED persona_disable: channel 7 is not one of this engine's channels (0 to 6); nothing changed\n"},
    {R"({"type":"persona_disable"})", "[persona] REFUSED persona_disable: channel is missing; nothing changed\n"},
    {R"({"type":"persona_set_pitch","channel":3})",
     std::string("[persona] REFUSED persona_set_pitch ch3: pitch is missing") + kLive},
    {R"({"type":"persona_set_pitch","channel":3,"pitch":49})",
     std::string("[persona] REFUSED persona_set_pitch ch3: pitch 49 is outside -48 to 48") + kLive},
    {R"({"type":"persona_set_index_rate","channel":1})",
     std::string("[persona] REFUSED persona_set_index_rate ch1: indexRate is missing") + kLive},
    {R"({"type":"persona_set_dsp_param","channel":1,"controlIndex":8,"value":1})",
     std::string("[persona] REFUSED persona_set_dsp_param ch1: controlIndex 8 is outside 0 to 7") + kLive},
    {R"({"type":"persona_set_dsp_param","channel":1,"controlIndex":2,"value":1e39})",
     std::string("[persona] REFUSED persona_set_dsp_param ch1: value 1e+39 is outside the range of a float") + kLive},
};

// The calls are the fake engine's own record of what reached it, written as text, so the values it
// was given are checked along with the call.
struct AcceptCase {
    const char* request;
    Calls calls;
    const char* change;  // broadcast to every client; empty when none
};

// Shows the defaults and which member wins. Without a blockMs, backend 2 gets 60 and backend 0
// gets 100. A missing voiceId takes the value of dspVoiceId, so robot appears twice. A chain with
// aiChain false turns dsp mode on though dspMode is absent, and aiChain true turns it off though
// dspMode is true. Broadcasts are compared as text, so the order of their members matters: sorted
// for persona_enable, type first for persona_disable.
const AcceptCase kAccepted[] = {
    {R"({"type":"persona_enable","channel":0,"dspMode":true,"dspVoiceId":"robot"})",
     {"requestPersona 0 dsp=1 voice=robot id=robot sid=0 backend=2 blockMs=60 chain=0"},
     R"({"change":{"channel":0,"dspMode":true,"dspVoiceId":"robot","type":"persona_enable","voiceId":"robot"},"type":"state_changed"})"},
    {R"({"type":"persona_enable","channel":4,"speakerId":6})",
     {"requestPersona 4 dsp=0 voice= id= sid=6 backend=2 blockMs=60 chain=0"},
     R"({"change":{"channel":4,"dspMode":false,"dspVoiceId":"","type":"persona_enable","voiceId":""},"type":"state_changed"})"},
    {R"({"type":"persona_enable","channel":3,"speakerId":5,"pitchBackend":0,"voiceId":"mine"})",
     {"requestPersona 3 dsp=0 voice= id=mine sid=5 backend=0 blockMs=100 chain=0"},
     R"({"change":{"channel":3,"dspMode":false,"dspVoiceId":"","type":"persona_enable","voiceId":"mine"},"type":"state_changed"})"},
    {R"({"type":"persona_enable","channel":2,"speakerId":9,"aiChain":false,"chain":{"nodes":[{"nodeType":3}]}})",
     {"requestPersona 2 dsp=1 voice= id= sid=9 backend=2 blockMs=60 chain=1"},
     R"({"change":{"channel":2,"dspMode":true,"dspVoiceId":"","type":"persona_enable","voiceId":""},"type":"state_changed"})"},
    {R"({"type":"persona_enable","channel":1,"speakerId":2,"blockMs":5,"dspMode":true,"aiChain":true,"chain":{"nodes":[{"nodeType":3}]}})",
     {"requestPersona 1 dsp=0 voice= id= sid=2 backend=2 blockMs=5 chain=1"},
     R"({"change":{"channel":1,"dspMode":false,"dspVoiceId":"","type":"persona_enable","voiceId":""},"type":"state_changed"})"},
    {R"({"type":"persona_prewarm","speakerId":7})", {"prewarmPersona park=1 sid=7"}, ""},
    {R"({"type":"persona_prewarm","speakerId":7,"parkDefault":false,"blockMs":970})", {"prewarmPersona park=0 sid=7"},
     ""},
    {R"({"type":"persona_disable","channel":5})", {"disablePersona 5"},
     R"({"type":"state_changed","change":{"channel":5,"type":"persona_disable"}})"},
    {R"({"type":"persona_set_index_rate","channel":1,"indexRate":1})", {"setPersonaIndexRate 1 1"}, ""},
    {R"({"type":"persona_set_pitch","channel":6,"pitch":-48})", {"setPersonaPitch 6 -48"}, ""},
    {R"({"type":"persona_set_dsp_param","channel":0,"controlIndex":7,"value":0.25})", {"setPersonaControl 0 7 0.25"},
     ""},
};

struct PersonaMessages : DispatchFixture {
    TempDir models;
    // Points the models folder at an existing empty one, so requests for a speaker print no folder
    // warning and relative model paths have a known base.
    void SetUp() override { setenv("VOCARI_MODEL_DIR", models.path().c_str(), 1); }
    // The environment belongs to the whole process, so the variable is removed before another test
    // can pick up a deleted folder.
    void TearDown() override { unsetenv("VOCARI_MODEL_DIR"); }
};

}  // namespace

TEST_F(PersonaMessages, ARefusedFieldPrintsOneLineAndReachesNothing) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.request);
        const HandledRequest h = handle(c.request);
        EXPECT_EQ(h.out, c.line);
        // The calls and frames are taken out at each turn, so whatever a refused request let
        // through is found under its own trace and not under the next one.
        EXPECT_EQ(fakePersona.takeCalls(), Calls{});
        EXPECT_EQ(taken(*sender), Frames{});
        EXPECT_EQ(taken(*other), Frames{});
        // The flag is not reset inside the loop: once a refusal set it, the checks from there on
        // would fail.
        EXPECT_FALSE(server.mixerDirty.load());
    }
}

TEST_F(PersonaMessages, AnAcceptedRequestReachesTheEngineAndTheChangeReachesEveryClient) {
    for (const AcceptCase& c : kAccepted) {
        SCOPED_TRACE(c.request);
        // An earlier accepted row leaves the flag set, which would hide a row that fails to set it
        // and break the rows that must not.
        server.mixerDirty.store(false);
        const HandledRequest h = handle(c.request);
        EXPECT_EQ(h.out, "");
        EXPECT_EQ(fakePersona.takeCalls(), c.calls);
        // Looks at the first character: an empty change starts with the terminating zero, so no
        // frame is expected for it.
        const Frames expected = *c.change ? Frames{c.change} : Frames{};
        EXPECT_EQ(taken(*sender), expected);
        EXPECT_EQ(taken(*other), expected);
        // The flag goes together with the broadcast. Prewarming and the three setters reach the
        // engine but neither tell the clients nor ask for a new mixer line.
        EXPECT_EQ(server.mixerDirty.load(), *c.change != 0);
    }
}

TEST_F(PersonaMessages, ModelFilesComeFromTheirKeysOrTheModelsFolder) {
    // Covers the three sources of a path: genOnnx is absolute and kept as it is, rmvpeOnnx is
    // relative and joined to the models folder, and contentOnnx and fcpeOnnx are absent and get
    // default names in that folder. None of these files exists, and the request is still accepted.
    handle(R"({"type":"persona_enable","channel":0,"speakerId":3,"genOnnx":"/voices/a.onnx","rmvpeOnnx":"b.onnx"})");
    const std::string folder = models.path() + "/";
    EXPECT_EQ(fakePersona.lastConfig.genOnnx, "/voices/a.onnx");
    EXPECT_EQ(fakePersona.lastConfig.rmvpeOnnx, folder + "b.onnx");
    EXPECT_EQ(fakePersona.lastConfig.contentOnnx, folder + "vec-768-layer-12.onnx");
    EXPECT_EQ(fakePersona.lastConfig.fcpeOnnx, folder + "fcpe.onnx");
    EXPECT_FLOAT_EQ(fakePersona.lastConfig.indexRate, 0.5f);
}

TEST_F(PersonaMessages, TheShadowFollowsEnableAndDisable) {
    handle(R"({"type":"persona_enable","channel":4,"dspMode":true,"dspVoiceId":"void","voiceId":"v"})");
    {
        // The block ends the lock before the next request, whose disable has to change the same
        // entry; std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(server.personaShadowMutex);
        const PersonaShadow& s = server.personaShadow[4];
        EXPECT_TRUE(s.enabled);
        EXPECT_TRUE(s.dspMode);
        EXPECT_EQ(s.dspVoiceId, "void");
        EXPECT_EQ(s.voiceId, "v");
    }
    handle(R"({"type":"persona_disable","channel":4})");
    std::lock_guard<std::mutex> lock(server.personaShadowMutex);
    // Disabling clears the enabled flag alone among the two fields checked: the voice id stays, so
    // a reader has to look at enabled before it uses the id.
    EXPECT_FALSE(server.personaShadow[4].enabled);
    EXPECT_EQ(server.personaShadow[4].dspVoiceId, "void");
}

TEST_F(PersonaMessages, AMissingModelsFolderWarnsAndStillRequests) {
    setenv("VOCARI_MODEL_DIR", (models.path() + "/absent").c_str(), 1);
    const HandledRequest h = handle(R"({"type":"persona_enable","channel":0,"speakerId":3})");
    // A search backwards from position 0 can match only at the start, so this is a prefix test:
    // the warning's first words and the folder are pinned, the rest of the line is free to change.
    EXPECT_EQ(h.out.rfind("[persona] WARNING: model dir not found: " + models.path() + "/absent/", 0), 0u) << h.out;
    EXPECT_EQ(fakePersona.takeCalls().size(), 1u);
    // A dsp voice on the same absent folder prints nothing, so the warning depends on the kind of
    // voice and not on the folder alone.
    const HandledRequest dsp = handle(R"({"type":"persona_enable","channel":0,"dspMode":true})");
    EXPECT_EQ(dsp.out, "");
}

// A model path that names a FIFO would hold the voice build worker in its
// open for ever; it is refused at once and nothing reaches the engine.
TEST_F(PersonaMessages, AModelPathThatIsNoRegularFileIsRefusedAtOnce) {
    // The name is used again as the bare content.onnx in the second case, which has to resolve to
    // this same FIFO in the models folder.
    const std::string fifo = models.file("content.onnx");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string reason = " is a FIFO, not a regular file";
    // The lines show the resolved path, also where the request gave a relative one, and the member
    // it came from. A folder is refused like a FIFO but with its own words, and a prewarm is
    // checked like an enable.
    struct Case {
        std::string request;
        std::string line;
    } cases[] = {
        {R"({"type":"persona_enable","channel":1,"speakerId":3,"contentOnnx":")" + fifo + "\"}",
         "[persona] REFUSED persona_enable ch1: contentOnnx " + fifo + reason + kBuild},
        {R"({"type":"persona_enable","channel":2,"speakerId":3,"melBasisBin":"content.onnx"})",
         "[persona] REFUSED persona_enable ch2: melBasisBin " + fifo + reason + kBuild},
        {R"({"type":"persona_prewarm","speakerId":3,"genOnnx":")" + fifo + "\"}",
         "[persona] REFUSED persona_prewarm: genOnnx " + fifo + reason + kBuild},
        {R"({"type":"persona_enable","channel":1,"speakerId":3,"genOnnx":")" + models.path() + "\"}",
         "[persona] REFUSED persona_enable ch1: genOnnx " + models.path() + " is a folder, not a regular file" + kBuild},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(handle(c.request).out, c.line);
        EXPECT_EQ(fakePersona.takeCalls(), Calls{});
        EXPECT_EQ(taken(*other), Frames{});
    }
    // Only the client's path is cut in the line; the engine's words after it are printed whole.
    const std::string longFifo = models.file(std::string(220, 'p') + ".onnx");
    // The name has 225 characters, which a usual file system still takes as one name, and with the
    // folder in front it is long enough to test the cutting.
    ASSERT_EQ(mkfifo(longFifo.c_str(), 0600), 0);
    // The expected path goes through echoed as well, so the test follows that function's limit,
    // and the reason behind it must still appear in full.
    EXPECT_EQ(handle(R"({"type":"persona_enable","channel":1,"speakerId":3,"genOnnx":")" + longFifo + "\"}").out,
              "[persona] REFUSED persona_enable ch1: genOnnx " + echoed(longFifo) + reason + kBuild);
    EXPECT_EQ(fakePersona.takeCalls(), Calls{});
    // A built-in voice opens no model file: its request still goes through.
    handle(R"({"type":"persona_enable","channel":1,"dspMode":true,"contentOnnx":")" + fifo + "\"}");
    // The earlier calls were taken just above, so the one counted here belongs to this request,
    // which names the same FIFO and is accepted because of dspMode.
    EXPECT_EQ(fakePersona.takeCalls().size(), 1u);
}

namespace {
// Splices the members in as raw JSON behind a comma, so they must be valid and not empty. dspMode
// is on to keep model files out of these cases.
std::string enableWith(const std::string& members) {
    return R"({"type":"persona_enable","channel":1,"dspMode":true,)" + members + "}";
}
// Writes one member whose value is exactly the given number of bytes, quotes not counted. The fill
// must be a character that JSON leaves unescaped, or the length of the value would differ.
std::string text(const char* key, size_t bytes, char fill = 'v') {
    return std::string("\"") + key + R"(":")" + std::string(bytes, fill) + "\"";
}
}  // namespace

// The voice ids go into the shadow, every state snapshot and a broadcast to
// every client, and a chain or a model path stays with the voice: past its
// bound a text is refused by name and limit, and nothing of it is kept,
// echoed or written into a snapshot.
TEST_F(PersonaMessages, ATextPastItsBoundIsRefusedAndNeverKeptOrBroadcast) {
    // Gives channel 1 a known accepted voice first; its calls and frames are then thrown away, so
    // that the loop sees only what the refused requests cause.
    handle(enableWith(R"("dspVoiceId":"robot")"));
    fakePersona.takeCalls();
    taken(*sender);
    taken(*other);
    // A std::string, because a literal and kBuild are both plain pointers and could not be joined
    // with a plus.
    const std::string enableTail = kBuild;
    // 1025 and 98302 are each one byte past their bound, and 20 << 20 is 20971520 bytes, far past
    // it. In the third case voiceId is fine by itself, yet nothing of the request may be kept. The
    // slash as fill makes the model path absolute. Names inside a chain are reported with their
    // full place, such as chain.controls[0].label.
    struct Case {
        std::string request;
        std::string line;
    } cases[] = {
        {enableWith(text("dspVoiceId", 1025)),
         "[persona] REFUSED persona_enable ch1: dspVoiceId is longer than 1024 bytes" + enableTail},
        {enableWith(text("voiceId", 20 << 20)),
         "[persona] REFUSED persona_enable ch1: voiceId is longer than 1024 bytes" + enableTail},
        {enableWith(R"("voiceId":"fine",)" + text("dspVoiceId", 20 << 20)),
         "[persona] REFUSED persona_enable ch1: dspVoiceId is longer than 1024 bytes" + enableTail},
        {enableWith(R"("chain":{"nodes":[{"nodeType":3}],)" + text("name", 1025) + "}"),
         "[persona] REFUSED persona_enable ch1: chain.name is longer than 1024 bytes" + enableTail},
        {enableWith(R"("chain":{"nodes":[{"nodeType":3}],"controls":[{"node":0,"param":0,)" + text("label", 1025) +
                    "}]}"),
         "[persona] REFUSED persona_enable ch1: chain.controls[0].label is longer than 1024 bytes" + enableTail},
        {enableWith(text("genOnnx", 98302, '/')),
         "[persona] REFUSED persona_enable ch1: genOnnx is longer than 98301 bytes" + enableTail},
        {R"({"type":"persona_prewarm","speakerId":3,)" + text("contentOnnx", 98302) + "}",
         "[persona] REFUSED persona_prewarm: contentOnnx is longer than 98301 bytes" + enableTail},
    };
    for (const Case& c : cases) {
        // Traces the expected line and not the request, which can be 20 MB and would flood the
        // output of a failure.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(handle(c.request).out, c.line);
        EXPECT_EQ(fakePersona.takeCalls(), Calls{});
        EXPECT_EQ(taken(*sender), Frames{});
        EXPECT_EQ(taken(*other), Frames{});
    }
    {
        std::lock_guard<std::mutex> lock(server.personaShadowMutex);
        EXPECT_EQ(server.personaShadow[1].dspVoiceId, "robot");
        // The first request gave no voiceId, so this robot was taken from dspVoiceId. The value
        // fine would be here if the third case had stored its voiceId before it checked the other
        // id.
        EXPECT_EQ(server.personaShadow[1].voiceId, "robot");
    }
    handle(R"({"type":"state_snapshot"})");
    const Frames snapshot = taken(*sender);
    ASSERT_EQ(snapshot.size(), 1u);
    // A generous bound for a normal snapshot, but below the 98302 bytes of a refused path and the
    // 20 MB ids, so one of those in it would be noticed.
    EXPECT_LT(snapshot[0].size(), size_t(4096));
    EXPECT_NE(snapshot[0].find(R"("dspVoiceId":"robot")"), std::string::npos) << snapshot[0];
}

// Real ids are far shorter than the bound; one right at it is taken whole.
TEST_F(PersonaMessages, IdsUpToTheirBoundAreTakenAndBroadcastWhole) {
    const std::string id(1024, 'v');
    // The id goes in twice, as the voice and as the chain's name, because the two are bounded
    // separately. Since voiceId is absent it takes the same text, and the broadcast below carries
    // all 1024 bytes two times.
    handle(enableWith(R"("dspVoiceId":")" + id + R"(","chain":{"nodes":[{"nodeType":3}],"name":")" + id + "\"}"));
    EXPECT_EQ(fakePersona.lastConfig.dspVoiceId, id);
    EXPECT_EQ(fakePersona.lastConfig.chain.name, id);
    EXPECT_EQ(taken(*other),
              Frames{R"({"change":{"channel":1,"dspMode":true,"dspVoiceId":")" + id +
                     R"(","type":"persona_enable","voiceId":")" + id + R"("},"type":"state_changed"})"});
}

}  // namespace persona_messages_test
