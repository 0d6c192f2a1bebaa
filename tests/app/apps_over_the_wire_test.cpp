// Per-app routing through the built engine and its WebSocket: a client sends
// an application to a strip, names, hides and restores it, and is refused
// with the exact replies, while the simulated machine plays the application
// and keeps what the per-app policy persisted.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/sim/audio_policy_state.h"
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/sim_recorded_apps.h"
#include "tests/app/apps_wire_fixture.h"

namespace apps_over_the_wire_test {

namespace {

// The 0.0.1 prefix marks a capture endpoint, where kSpeakers has 0.0.0 for a render one; a strip
// listening to it must refuse applications.
const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";

// dump adds the surrounding quotes and escapes backslashes, so callers splice the result into raw
// JSON without quotes of their own.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// An nlohmann object dumps its keys in sorted order and without spaces, so this text can be
// compared character for character with what the engine sends.
std::string refusal(const std::string& requestId, const std::string& identity, const std::string& code,
                    const std::string& message) {
    return nlohmann::json{{"code", code},    {"identity", identity},   {"message", message},
                          {"ok", false},     {"requestId", requestId}, {"type", "apps_assign_result"}}
        .dump();
}

class AppsOverTheWire : public AppsWireTest {
protected:
    // The engine with the player on the speakers, channel 2 listening to the
    // driver's first source and channel 3 to the USB microphone, and a client
    // that has seen the player listed.
    void startWithPlayer() {
        // The qualified name is needed because the overload above hides the base class's function
        // of the same name.
        AppsWireTest::startWithPlayer(client);
        ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":3,"deviceId":)" + quoted(kUsbMic) + "}"));
    }
    WsTestClient client;
};

TEST_F(AppsOverTheWire, AssignPersistsBothRolesAndEveryClientHearsTheChange) {
    startWithPlayer();
    WsTestClient other;
    ASSERT_TRUE(other.open());
    // The predicate accepts any entry: this only makes sure the second client is connected and
    // served before the assignment, so that it cannot miss the change.
    ASSERT_TRUE(entryOnceSo(other, "apps_list", kPlayer, [](const nlohmann::json&) { return true; }).is_object());

    const nlohmann::json reply = nlohmann::json::parse(ask(client, assignRequest("r1", kPlayer, 2)));
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["requestId"], "r1");
    EXPECT_EQ(reply["roles"], nlohmann::json({"console", "multimedia"}));
    // Either answer will do; the test pins what was persisted, not whether the playing session had
    // already moved when the reply was written.
    EXPECT_TRUE(reply["applied"] == "moved" || reply["applied"] == "pending") << reply;
    EXPECT_EQ(reply["endpointId"], sourceEndpoint());
    const std::string policyId = policyIdOfEndpoint(sourceEndpoint());
    // Keys 0 and 1 are the Windows roles eConsole and eMultimedia. Comparing the whole map also
    // proves that nothing was written for role 2, communications.
    EXPECT_EQ(persistedEndpointsOf(kPlayerPid), (std::map<int, std::string>{{0, policyId}, {1, policyId}}));

    for (WsTestClient* c : {&client, &other}) {
        // An earlier change may list the player without an assignment, so the wait goes on until
        // one is shown. The is_object test comes first because indexing into a null assignment
        // would throw.
        const nlohmann::json entry = entryOnceSo(*c, "apps_changed", kPlayer, [](const nlohmann::json& e) {
            return e["assignment"].is_object() && e["assignment"]["setByVocari"] == true;
        });
        ASSERT_TRUE(entry.is_object()) << child->out();
        EXPECT_EQ(entry["assignment"]["channel"], 2);
        EXPECT_EQ(entry["assignment"]["endpointId"], sourceEndpoint());
        EXPECT_FALSE(entry.contains("iconPngBase64"));
    }
}

TEST_F(AppsOverTheWire, RefusalsAreExactAndChangeNothing) {
    startWithPlayer();
    // The last two fields have defaults, so a row may stop after its reply; a row that sets
    // policyRefuses has to spell out an empty line before it.
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
        std::string line{};  // on the engine's standard output; empty: none asked for
        bool policyRefuses = false;
    };
    const std::string numericId =
        "The request was refused: requestId is a JSON number, not a string. Nothing changed.";
    // Fields missing from a request come back as empty strings, as in the channel 9 row, while a
    // requestId of the wrong type is echoed as it came: 7 stays a number and does not become "7".
    const Case cases[] = {
        {"a strip that listens to a microphone", assignRequest("r", kPlayer, 3),
         refusal("r", kPlayer, "channel_not_assignable",
                 "That strip is listening to an input device, so an app cannot be sent to it.")},
        {"an identity nobody listed", assignRequest("r", "c:\\apps\\nope.exe", 2),
         refusal("r", "c:\\apps\\nope.exe", "app_not_found", "That app is no longer in the list.")},
        {"a channel out of range", R"({"type":"apps_assign","channel":9})",
         R"({"code":"invalid_field","identity":"","message":"The request was refused: channel 9 is outside -1 to 6. Nothing changed.","ok":false,"requestId":"","type":"apps_assign_result"})",
         "[wire] REFUSED apps_assign: channel 9 is outside -1 to 6; nothing changed\n"},
        {"a numeric request id", R"({"type":"apps_assign","requestId":7,"identity":"c:\\apps\\player.exe","channel":2})",
         R"({"code":"invalid_field","identity":"c:\\apps\\player.exe","message":")" + numericId +
             R"(","ok":false,"requestId":7,"type":"apps_assign_result"})",
         "[wire] REFUSED apps_assign: requestId is a JSON number, not a string; nothing changed\n"},
        {"a policy that denies access", assignRequest("r", kPlayer, 2),
         refusal("r", kPlayer, "access_denied", "Windows refused the change for that app."), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each row, with nullopt clearing it, so that a denial asked for by one row
        // cannot decide the outcome of another.
        ASSERT_EQ(setPolicyRefusal(c.policyRefuses ? std::optional<HRESULT>(E_ACCESSDENIED) : std::nullopt), "");
        EXPECT_EQ(ask(client, c.request), c.reply);
        if (!c.line.empty()) {
            EXPECT_NE(child->out().find(c.line), std::string::npos) << child->out();
        }
    }
    // The last row named a listed player and an assignable strip, so the denied policy call alone
    // kept this map empty.
    EXPECT_TRUE(persistedEndpointsOf(kPlayerPid).empty());
}

TEST_F(AppsOverTheWire, AnAppKnownOnlyFromTheStoreIsQueuedThenRoutedWhenItPlays) {
    ASSERT_EQ(writeSimDriveFile("C:\\Apps\\Later.exe", "exe"), "");
    // Written before startEngine, which hands the engine this same path. The temporary stream
    // closes at the end of the statement, so the file is complete by then.
    std::ofstream(engine.home.file("lasso.json"))
        << R"({"seen": [{"identity": "c:\\apps\\later.exe", "displayName": "Later", "lastSeenUnix": 1}]})";
    startEngine();
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.sendText(R"({"type":"set_input","channel":2,"vocariSourceId":0,"deviceId":)" + quoted(sourceEndpoint()) + "}"));
    // Waiting for present to be false shows that the entry came from the store, as no such process
    // has been started yet.
    ASSERT_TRUE(entryOnceSo(client, "apps_list", "c:\\apps\\later.exe", [](const nlohmann::json& e) {
                    return e["present"] == false;
                }).is_object());

    const nlohmann::json reply = nlohmann::json::parse(ask(client, assignRequest("q", "c:\\apps\\later.exe", 2)));
    EXPECT_EQ(reply["applied"], "queued") << reply;
    EXPECT_EQ(reply["ok"], true);
    // The queue keeps the endpoint the strip listened to when asked, not the channel number 2.
    EXPECT_EQ(savedStore()["pending"], nlohmann::json({{"c:\\apps\\later.exe", sourceEndpoint()}}));

    // The image path has capitals while the stored identity is all lower case, so the queued entry
    // is found only if the engine folds case.
    playing(4500, "C:\\Apps\\Later.exe", kSpeakers, AudioSessionStateActive);
    const nlohmann::json entry = entryOnceSo(client, "apps_changed", "c:\\apps\\later.exe", [](const nlohmann::json& e) {
        return e["present"] == true && e["assignment"].is_object() && e["assignment"]["setByVocari"] == true;
    });
    ASSERT_TRUE(entry.is_object()) << child->out();
    // A null here shows that the queued assignment was used up once it had been applied.
    EXPECT_TRUE(entry["pendingEndpointId"].is_null());
    EXPECT_EQ(entry["assignment"]["channel"], 2);
    EXPECT_EQ(persistedEndpointsOf(4500).at(0), policyIdOfEndpoint(sourceEndpoint()));
}

// The steps build on each other and must keep their order: the first restore succeeds only because
// forget came before it, and the second is refused because the first put the player back.
TEST_F(AppsOverTheWire, NamingForgettingAndRestoringAnswerAndShowInTheList) {
    startWithPlayer();
    struct Step {
        std::string request;
        std::string reply;
        // What the next apps_changed shows for the player; null: not looked at.
        std::function<bool(const nlohmann::json&)> shows;
    };
    const std::string player = R"("identity":"c:\\apps\\player.exe")";
    const Step steps[] = {
        {R"({"type":"apps_set_name","requestId":"n","identity":"c:\\apps\\player.exe","name":"  My Player\t"})",
         R"({"applied":"pending",)" + player +
             R"(,"message":"Name saved.","ok":true,"requestId":"n","stableKey":"c:\\apps\\player.exe","type":"apps_assign_result"})",
         [](const nlohmann::json& e) {
             // The \t in the raw string reaches the engine as a JSON escape, so "  My Player\t"
             // has two spaces and a tab to trim. The derived name must survive beside the user's.
             return e["displayName"] == "My Player" && e["userNamed"] == true && e["derivedName"] != "My Player";
         }},
        {R"({"type":"apps_forget","requestId":"f","identity":"c:\\apps\\player.exe"})",
         R"({"applied":"pending",)" + player +
             R"(,"message":"Removed from the list.","ok":true,"requestId":"f","stableKey":"c:\\apps\\player.exe","type":"apps_assign_result"})",
         [](const nlohmann::json& e) { return e["removed"] == true; }},
        {R"({"type":"apps_restore","requestId":"b","identity":"c:\\apps\\player.exe"})",
         R"({"applied":"pending",)" + player +
             R"(,"message":"Back on the list.","ok":true,"requestId":"b","stableKey":"c:\\apps\\player.exe","type":"apps_assign_result"})",
         [](const nlohmann::json& e) { return e["removed"] == false; }},
        {R"({"type":"apps_restore","requestId":"b2","identity":"c:\\apps\\player.exe"})",
         refusal("b2", kPlayer, "not_removed", "That app is already on the list."), nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        EXPECT_EQ(ask(client, step.request), step.reply);
        // An empty std::function tests false, so the refused step waits for no change.
        if (step.shows) {
            EXPECT_TRUE(entryOnceSo(client, "apps_changed", kPlayer, step.shows).is_object());
        }
    }
}

TEST_F(AppsOverTheWire, AnOldWindowsBuildSaysWhyAndRefusesToAssign) {
    // Both settings are made before startWithPlayer launches the engine, so it meets the old build
    // from its start.
    ASSERT_EQ(setOsBuild(14393), "");
    ASSERT_EQ(setPolicyActivationFailing(true), "");
    const std::string reason =
        "This Windows build (14393) does not support per-app audio device selection. Use Windows Sound settings instead.";
    startWithPlayer();
    ASSERT_TRUE(client.sendText(R"({"type":"apps_list"})"));
    // The whole message is read here, since entryOnceSo returns one entry and would drop the
    // fields beside the apps array.
    const nlohmann::json list = nlohmann::json::parse(client.readType("apps_list", 10000));
    EXPECT_EQ(list["assignmentSupported"], false);
    EXPECT_EQ(list["assignmentUnavailableReason"], reason);
    // Index 0 is taken for the player, the one application this test starts.
    EXPECT_TRUE(list["apps"][0]["assignment"].is_null());
    EXPECT_EQ(ask(client, assignRequest("r", kPlayer, 2)), refusal("r", kPlayer, "unsupported_build", reason));
}

}  // namespace

}  // namespace apps_over_the_wire_test
