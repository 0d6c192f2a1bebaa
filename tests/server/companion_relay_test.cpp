// The companion applications' messages: what is relayed to every client, what
// the topics keep for the state snapshot, and the refusal line of each fault.
#include "tests/server/dispatch_fixture.h"

namespace companion_relay_test {

namespace {
using Frames = std::vector<std::string>;

std::string refused(const std::string& type, const std::string& reason) {
    return "[wire] REFUSED " + type + ": " + reason + "; nothing changed\n";
}

std::string publish(const std::string& topic, const std::string& data) {
    return R"({"type":"app_publish","topic":")" + topic + R"(","data":)" + data + "}";
}

// An object whose compact form is exactly `bytes` long.
std::string objectOfSize(size_t bytes, const std::string& pad = "") {
    return "{" + pad + R"("a":")" + std::string(bytes - 8, 'x') + "\"" + pad + "}";
}

struct Relay : DispatchFixture {
    // The request is accepted and reaches both clients as `relay`.
    void expectRelayed(const std::string& request, const std::string& relay) {
        const HandledRequest h = handle(request);
        EXPECT_EQ(h.out, "") << request;
        EXPECT_EQ(taken(*sender), Frames{relay}) << request;
        EXPECT_EQ(taken(*other), Frames{relay}) << request;
    }
    void expectRefused(const std::string& request, const std::string& line) {
        EXPECT_EQ(handle(request).out, line) << request;
        EXPECT_EQ(taken(*sender), Frames{}) << request;
        EXPECT_EQ(taken(*other), Frames{}) << request;
    }
    std::string snapshotApp() {
        handle(R"({"type":"state_snapshot"})");
        const Frames frames = taken(*sender);
        if (frames.size() != 1) return "no snapshot";
        return nlohmann::json::parse(frames[0])["app"].dump();
    }
};
}  // namespace

TEST_F(Relay, APublicationIsRelayedOnceAndKeptForTheSnapshot) {
    EXPECT_EQ(snapshotApp(), "{}");
    const std::string relay = R"({"change":{"data":{"a":1},"topic":"t1","type":"app_publish"},"type":"state_changed"})";
    expectRelayed(publish("t1", R"({"a":1})"), relay);
    // The same data again, also in another member order or spacing: accepted, nothing relayed.
    expectRefused(publish("t1", R"({"a":1})"), "");
    expectRefused(publish("t1", R"({ "a" : 1 })"), "");
    expectRelayed(publish("t1", R"({"b":[true],"a":"\u00e9"})"),
                  R"({"change":{"data":{"a":"é","b":[true]},"topic":"t1","type":"app_publish"},"type":"state_changed"})");
    expectRelayed(publish("t0", "{}"), R"({"change":{"data":{},"topic":"t0","type":"app_publish"},"type":"state_changed"})");
    EXPECT_EQ(snapshotApp(), R"({"t0":{},"t1":{"a":"é","b":[true]}})");
    EXPECT_EQ(fake.takeCalls(), std::vector<std::string>{}) << "nothing reaches the engine";
    EXPECT_FALSE(server.mixerDirty.load()) << "a topic is no mixer change";
}

TEST_F(Relay, TopicsAndDataOutsideTheirBoundsAreRefused) {
    const std::string topicReason = refused("app_publish", "topic must be 1 to 32 characters of a-z, 0-9 and _");
    const std::string dataReason = refused("app_publish", "data must be a JSON object");
    for (const std::string& topic : {std::string("Bad-Topic"), std::string("a b"), std::string(""),
                                     std::string(33, 'a')})
        expectRefused(publish(topic, "{}"), topicReason);
    expectRefused(R"({"type":"app_publish","data":{}})", topicReason);
    expectRefused(R"({"type":"app_publish","topic":7,"data":{}})", topicReason);
    for (const char* data : {"[1]", R"("x")", "null", "3"}) expectRefused(publish("t", data), dataReason);
    expectRefused(R"({"type":"app_publish","topic":"t"})", dataReason);
    expectRefused(publish("big", objectOfSize(65537)),
                  refused("app_publish", "data is 65537 bytes, past the 65536 allowed"));
    EXPECT_EQ(snapshotApp(), "{}");

    // The bound counts the compact form, not the text received.
    const std::string name32 = "abcdefghijklmnopqrstuvwxyz_01234";
    expectRelayed(publish(name32, objectOfSize(65536, " ")),
                  R"({"change":{"data":)" + objectOfSize(65536) + R"(,"topic":")" + name32 +
                      R"(","type":"app_publish"},"type":"state_changed"})");
}

TEST_F(Relay, SixteenTopicsAreKeptAndASeventeenthIsRefused) {
    for (int i = 0; i < 16; ++i) {
        handle(publish("t" + std::to_string(i), "{}"));
        taken(*sender);
        taken(*other);
    }
    expectRefused(publish("t16", "{}"), refused("app_publish", "a 17th topic; at most 16 are kept"));
    expectRelayed(publish("t3", R"({"v":2})"),
                  R"({"change":{"data":{"v":2},"topic":"t3","type":"app_publish"},"type":"state_changed"})");
}

TEST_F(Relay, PersonaRequestsAreCheckedAndRelayedInTheirNormalForm) {
    expectRelayed(R"({"type":"persona_request","request_id":"r 1~","channel":6.0,"power":true,"extra":1})",
                  R"({"channel":6,"power":true,"request_id":"r 1~","type":"persona_request"})");
    expectRelayed(R"({"type":"persona_request","request_id":"r2","channel":0,"voice_id":null})",
                  R"({"channel":0,"request_id":"r2","type":"persona_request","voice_id":null})");
    std::string sixtyFourWide;
    for (int i = 0; i < 64; ++i) sixtyFourWide += "\u00e9";
    expectRelayed(R"({"type":"persona_request","request_id":"r3","channel":1,"voice_id":")" + sixtyFourWide + "\"}",
                  R"({"channel":1,"request_id":"r3","type":"persona_request","voice_id":")" + sixtyFourWide + "\"}");

    const std::string type = "persona_request";
    const std::string id64(64, 'i');
    const struct {
        std::string request;
        std::string reason;
    } refusals[] = {
        {R"({"type":"persona_request","request_id":"r","channel":1,"voice_id":"v","power":true})",
         "exactly one of voice_id and power must be given"},
        {R"({"type":"persona_request","request_id":"r","channel":1})", "exactly one of voice_id and power must be given"},
        {R"({"type":"persona_request","request_id":"r","channel":1,"power":false})", "power may only be true"},
        {R"({"type":"persona_request","request_id":"r","channel":1,"power":1})", "power may only be true"},
        {R"({"type":"persona_request","request_id":"r","channel":1,"voice_id":""})",
         "voice_id must be 1 to 64 characters, or null"},
        {R"({"type":"persona_request","request_id":"r","channel":1,"voice_id":")" + sixtyFourWide + "\u00e9\"}",
         "voice_id must be 1 to 64 characters, or null"},
        {R"({"type":"persona_request","request_id":"r","channel":1,"voice_id":5})",
         "voice_id is a JSON number, not a string or null"},
        {R"({"type":"persona_request","request_id":"r","channel":7,"power":true})", "channel 7 is outside 0 to 6"},
        {R"({"type":"persona_request","request_id":"r","power":true})", "channel is missing"},
        {R"({"type":"persona_request","channel":1,"power":true})", "request_id is missing"},
        {R"({"type":"persona_request","request_id":null,"channel":1,"power":true})",
         "request_id is a JSON null, not a string"},
        {R"({"type":"persona_request","request_id":"a\tb","channel":1,"power":true})",
         "request_id must be 1 to 64 printable ASCII characters"},
        {R"({"type":"persona_request","request_id":"\u00e9","channel":1,"power":true})",
         "request_id must be 1 to 64 printable ASCII characters"},
        {R"({"type":"persona_request","request_id":")" + id64 + R"(i","channel":1,"power":true})",
         "request_id must be 1 to 64 printable ASCII characters"},
    };
    for (const auto& r : refusals) expectRefused(r.request, refused(type, r.reason));
    expectRelayed(R"({"type":"persona_request","request_id":")" + id64 + R"(","channel":1,"power":true})",
                  R"({"channel":1,"power":true,"request_id":")" + id64 + R"(","type":"persona_request"})");
}

TEST_F(Relay, PersonaRequestResultsCarryAReasonOnlyWhenRefused) {
    expectRelayed(R"({"type":"persona_request_result","request_id":"r","ok":true,"reason":"ignored","text":5})",
                  R"({"ok":true,"reason":null,"request_id":"r","text":null,"type":"persona_request_result"})");
    expectRelayed(R"({"type":"persona_request_result","request_id":"r","ok":false,"reason":"busy","text":null})",
                  R"({"ok":false,"reason":"busy","request_id":"r","text":null,"type":"persona_request_result"})");
    expectRelayed(R"({"type":"persona_request_result","request_id":"r","ok":false,"reason":"busy","text":"later"})",
                  R"({"ok":false,"reason":"busy","request_id":"r","text":"later","type":"persona_request_result"})");

    const std::string type = "persona_request_result";
    const struct {
        std::string request;
        std::string reason;
    } refusals[] = {
        {R"({"type":"persona_request_result","request_id":"r","ok":"yes"})", "ok must be true or false"},
        {R"({"type":"persona_request_result","request_id":"r"})", "ok must be true or false"},
        {R"({"type":"persona_request_result","request_id":"r","ok":false})", "a refusal (ok false) must carry its reason"},
        {R"({"type":"persona_request_result","request_id":"r","ok":false,"reason":null})",
         "a refusal (ok false) must carry its reason"},
        {R"({"type":"persona_request_result","request_id":"r","ok":false,"reason":")" + std::string(33, 'x') + "\"}",
         "reason must be 1 to 32 characters, or null"},
        {R"({"type":"persona_request_result","request_id":"r","ok":false,"reason":3})",
         "reason is a JSON number, not a string or null"},
        {R"({"type":"persona_request_result","request_id":"r","ok":false,"reason":"x","text":")" +
             std::string(301, 't') + "\"}",
         "text must be 1 to 300 characters, or null"},
        {R"({"type":"persona_request_result","request_id":"r","ok":false,"reason":"x","text":""})",
         "text must be 1 to 300 characters, or null"},
        {R"({"type":"persona_request_result","request_id":[],"ok":true})", "request_id is a JSON array, not a string"},
    };
    for (const auto& r : refusals) expectRefused(r.request, refused(type, r.reason));
}

}  // namespace companion_relay_test
