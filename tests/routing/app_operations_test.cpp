// The per-app operations against the simulated machine: assigning through the
// per-app policy or queueing, naming and hiding, the published list, and the
// Windows build that has no policy at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "engine/routing/app_routing.h"
#include "platform/sim/audio_policy_state.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"
#include "platform/sim/sim_recorded_apps.h"
#include "tests/routing/app_routing_fixture.h"
#include "tests/support/output_capture.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace app_operations_test {

namespace {

// On Windows the prefix 0.0.0 marks a playback endpoint and 0.0.1 a recording one, so the
// microphone can be a strip's input but not an app's output.
constexpr const char* kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr const char* kHeadphones = "{0.0.0.00000000}.{e6a09d42-7b1f-4c38-8d5e-0f2a9c4b6e73}";
constexpr const char* kMicrophone = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
// Identities are lower-cased paths, so this one stands for the C:\Apps\Player.exe that the tests
// start.
constexpr const char* kPlayer = "c:\\apps\\player.exe";

// Gives each test a routing object on a simulated machine and records every change it announces. A
// test first sets up its apps, store file and policy faults, then calls start() itself, and waits
// for the list to catch up before it relies on what the list says.
class AppOperationsTest : public AppRoutingFixture {
protected:
    void SetUp() override {
        AppRoutingFixture::SetUp();
        // Set before any test calls start(), so the first publication is recorded too. The lock is
        // needed because the test thread reads the same vector while it waits.
        routing.setChangeCallback([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(changedMutex);
            changed.push_back(nlohmann::json::parse(text));
        });
    }
    // The default policy and Windows build, unless a test writes its own.
    void clearMore(nlohmann::json& m) override {
        m.erase("audioPolicy");
        m.erase("os");
    }

    // The process is started before its session is opened, since the session refers to it by pid.
    // Tests call this both before and after start(), to cover apps found at startup and apps that
    // come later.
    void playing(DWORD pid, const std::string& image, const std::string& endpoint, AudioSessionState state) {
        ASSERT_EQ(startSimApp({pid, image, "", "", false, {}}), "");
        ASSERT_EQ(openAudioSession(endpoint, pid, state, nullptr), "");
        SimMachine::syncCurrent();
    }
    // Waits until the monitor has seen the app with a session. Being in the snapshot is not
    // enough: an app known only from the store is there too, and assigning to it would queue the
    // choice instead of setting it.
    bool listed(const std::string& identity) {
        return waitFor([&] {
            for (const AppRecord& a : routing.monitor().snapshot())
                if (a.identity == identity && a.present && !a.sessions.empty()) return true;
            return false;
        });
    }
    // The entry of the last apps_changed that satisfies `wanted`.
    nlohmann::json changedEntry(const std::string& identity,
                                const std::function<bool(const nlohmann::json&)>& wanted) {
        // Stays null if the wait runs out, which is why callers check is_object() before they
        // trust the entry. The predicate runs with changedMutex held and must not lock it again.
        nlohmann::json found;
        waitFor([&] {
            std::lock_guard<std::mutex> lock(changedMutex);
            // back() on an empty vector is undefined, and nothing may have been published yet.
            if (changed.empty()) return false;
            for (const auto& entry : changed.back()["apps"])
                if (entry["identity"] == identity && wanted(entry)) {
                    // Copied under the lock, because a later publication can reallocate the vector
                    // and leave a reference dangling.
                    found = entry;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Guards changed.
    std::mutex changedMutex;
    // Every announcement in order of arrival, the newest last.
    std::vector<nlohmann::json> changed;
};

// Builds the exact text of a refused operation. nlohmann::json writes object keys in sorted order,
// so the replies compared with it must be sorted as well. The request id is fixed, so a test that
// uses this has to pass "r".
std::string refusal(const std::string& code, const std::string& identity, const std::string& message) {
    return nlohmann::json{{"code", code}, {"identity", identity}, {"message", message},
                          {"ok", false},  {"requestId", "r"},     {"type", "apps_assign_result"}}
        .dump();
}

TEST_F(AppOperationsTest, AssignSetsThePersistedEndpointsMovesTheSessionsAndAnnouncesIt) {
    playing(4242, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    start();
    // A strip's input device is what a channel number stands for in assign(): channel 2 now means
    // the headphones.
    routing.noteChannelInput(2, kHeadphones);
    routing.noteChannelInput(3, kMicrophone);
    ASSERT_TRUE(listed(kPlayer));

    // With an empty endpoint id the target comes from the channel.
    const nlohmann::json reply = nlohmann::json::parse(routing.assign("r1", kPlayer, 2, ""));
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["roles"], nlohmann::json({"console", "multimedia"}));
    // The reply is judged by the last snapshot, which still has the session on the speakers, so
    // the move counts as pending.
    EXPECT_EQ(reply["applied"], "pending");
    EXPECT_EQ(reply["endpointId"], kHeadphones);
    EXPECT_EQ(reply["endpointName"], "Headphones (USB Headset)");
    const auto roles = persistedEndpointsOf(4242);
    // The keys are Windows' role numbers, 0 for console and 1 for multimedia. The policy stores
    // its own form of the endpoint id, hence the conversion.
    EXPECT_EQ(roles, (std::map<int, std::string>{{0, policyIdOfEndpoint(kHeadphones)}, {1, policyIdOfEndpoint(kHeadphones)}}));
    ASSERT_EQ(audioSessionsOf(kHeadphones).size(), 1u);
    EXPECT_EQ(audioSessionsOf(kHeadphones)[0].pid, 4242u);

    // An earlier publication may list the player without an assignment, so the wait is for an
    // entry whose assignment is an object.
    const nlohmann::json entry = changedEntry(kPlayer, [](const nlohmann::json& e) { return e["assignment"].is_object(); });
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["assignment"]["setByVocari"], true);
    EXPECT_EQ(entry["assignment"]["channel"], 2);
    EXPECT_EQ(entry["assignment"]["stale"], false);
    EXPECT_FALSE(entry.contains("iconPngBase64"));
    EXPECT_TRUE(routing.sections().assigned.count(kPlayer));

    // Once the session plays on the target, a second assign reports it moved.
    ASSERT_TRUE(waitFor([&] {
        for (const AppRecord& a : routing.monitor().snapshot())
            if (a.identity == kPlayer && !a.sessions.empty() && a.sessions[0].endpointId == kHeadphones) return true;
        return false;
    }));
    // The same call now answers moved, because the snapshot agrees with the target.
    EXPECT_EQ(nlohmann::json::parse(routing.assign("r2", kPlayer, 2, ""))["applied"], "moved");
}

// Windows keeps an app's routing across its restarts: the new process's
// stream on the default device plays on the assigned endpoint, the list
// still shows the assignment (though the ended process's session is still
// enumerated first), the store keeps its last endpoint, and unassigning the
// restarted app clears it.
TEST_F(AppOperationsTest, AnAssignedAppKeepsItsRoutingAcrossARestart) {
    const std::string game = "c:\\games\\game.exe";
    playing(5001, "C:\\Games\\Game.exe", kSpeakers, AudioSessionStateActive);
    start();
    routing.noteChannelInput(2, kHeadphones);
    ASSERT_TRUE(listed(game));
    ASSERT_EQ(nlohmann::json::parse(routing.assign("r", game, 2, ""))["ok"], true);

    ASSERT_EQ(stopSimProcess(5001), "");
    // The new process opens its stream on the speakers, as if it knew nothing of the assignment.
    playing(5003, "C:\\Games\\Game.exe", kSpeakers, AudioSessionStateActive);
    ASSERT_EQ(audioSessionsOfProcess(5003).size(), 1u);
    EXPECT_EQ(audioSessionsOfProcess(5003)[0].endpointId, kHeadphones);
    // Both pids have to be listed, the ended one first; an entry from before the restart would
    // have 5001 alone and prove nothing.
    const nlohmann::json entry = changedEntry(game, [](const nlohmann::json& e) {
        return e["pids"] == nlohmann::json({5001, 5003}) && e["playing"] == true;
    });
    ASSERT_TRUE(entry.is_object());
    ASSERT_TRUE(entry["assignment"].is_object()) << entry;
    EXPECT_EQ(entry["assignment"]["endpointId"], kHeadphones);
    EXPECT_EQ(entry["assignment"]["channel"], 2);
    EXPECT_EQ(entry["assignment"]["setByVocari"], true);
    EXPECT_EQ(entry["currentEndpointId"], kHeadphones);
    EXPECT_EQ(routing.sections().lastEndpoint.at(game), kHeadphones);

    EXPECT_EQ(nlohmann::json::parse(routing.unassign("r", game))["ok"], true);
    EXPECT_TRUE(persistedEndpointsOf(5003).empty());
    // With the persisted endpoints cleared, the session falls back to the speakers it was opened
    // on.
    EXPECT_EQ(audioSessionsOfProcess(5003)[0].endpointId, kSpeakers);
}

// The restarted app has not played yet: its new process is the one an
// assignment acts on, not the ended one still listed first.
TEST_F(AppOperationsTest, AnAppRestartedButSilentIsAssignedThroughItsNewProcess) {
    const std::string game = "c:\\games\\game.exe";
    playing(5001, "C:\\Games\\Game.exe", kSpeakers, AudioSessionStateActive);
    start();
    ASSERT_TRUE(listed(game));
    ASSERT_EQ(stopSimProcess(5001), "");
    // Inactive, so the new process cannot be picked out by the fact that it is playing.
    playing(5003, "C:\\Games\\Game.exe", kSpeakers, AudioSessionStateInactive);
    // Waits until the list knows both processes; before that, 5001 is the only one an assignment
    // could find.
    ASSERT_TRUE(changedEntry(game, [](const nlohmann::json& e) { return e["pids"] == nlohmann::json({5001, 5003}); })
                    .is_object());

    // Channel -1 means no strip: the endpoint is then given directly.
    EXPECT_EQ(nlohmann::json::parse(routing.assign("r", game, -1, kHeadphones))["ok"], true);
    EXPECT_FALSE(persistedEndpointsOf(5003).empty());
    EXPECT_EQ(audioSessionsOfProcess(5003)[0].endpointId, kHeadphones);
}

TEST_F(AppOperationsTest, AssignRefusesWithTheCodeOfEachFault) {
    playing(4242, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    start();
    // Strip 3 gets a recording device and strip 5 is never mentioned, which gives two different
    // refusals below.
    routing.noteChannelInput(3, kMicrophone);
    ASSERT_TRUE(listed(kPlayer));
    EXPECT_EQ(routing.assign("r", kPlayer, 3, ""),
              refusal("channel_not_assignable", kPlayer,
                      "That strip is listening to an input device, so an app cannot be sent to it."));
    EXPECT_EQ(routing.assign("r", kPlayer, 5, ""),
              refusal("channel_has_no_input", kPlayer, "That strip has no input device selected yet."));
    // The id has the form of a playback endpoint, but no such device exists.
    EXPECT_EQ(routing.assign("r", kPlayer, -1, "{0.0.0.00000000}.{gone}"),
              refusal("endpoint_not_found", kPlayer, "That audio device is no longer available."));
    EXPECT_EQ(routing.assign("r", "c:\\nope.exe", -1, kHeadphones),
              refusal("app_not_found", "c:\\nope.exe", "That app is no longer in the list."));
    // From here on the request itself is valid and the policy call is what fails. Access denied
    // has a code of its own, while another HRESULT becomes internal_error with its number in the
    // message.
    setPolicyRefusal(E_ACCESSDENIED);
    EXPECT_EQ(routing.assign("r", kPlayer, -1, kHeadphones),
              refusal("access_denied", kPlayer, "Windows refused the change for that app."));
    setPolicyRefusal(hresultOf(0x80004005u));
    EXPECT_EQ(routing.assign("r", kPlayer, -1, kHeadphones),
              refusal("internal_error", kPlayer, "Windows rejected the change (0x80004005)."));
    setPolicyRefusal(std::nullopt);
    // None of the refused calls may have left a persisted endpoint behind.
    EXPECT_TRUE(persistedEndpointsOf(4242).empty());
}

TEST_F(AppOperationsTest, ABrowserAlsoCarriesItsCalls) {
    // The upper-case file name shows that a browser is recognised whatever the case of its path.
    playing(4343, "C:\\Browsers\\FIREFOX.EXE", kSpeakers, AudioSessionStateActive);
    start();
    ASSERT_TRUE(listed("c:\\browsers\\firefox.exe"));
    const nlohmann::json reply = nlohmann::json::parse(routing.assign("r", "c:\\browsers\\firefox.exe", -1, kHeadphones));
    // Other apps get the first two roles only; the third one carries calls.
    EXPECT_EQ(reply["roles"], nlohmann::json({"console", "multimedia", "communications"}));
    EXPECT_EQ(persistedEndpointsOf(4343).size(), 3u);
}

TEST_F(AppOperationsTest, AnAppKnownOnlyAsSeenIsQueuedAndAppliedWhenItOpensASession) {
    ASSERT_EQ(writeSimDriveFile("C:\\Apps\\Later.exe", "exe"), "");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // start() reads it. In the raw string the doubled backslashes are JSON escapes for single
    // ones.
    std::ofstream(dir.file("lasso.json"))
        << R"({"seen": [{"identity": "c:\\apps\\later.exe", "displayName": "Later", "lastSeenUnix": 1}]})";
    start();
    routing.noteChannelInput(2, kHeadphones);
    const nlohmann::json reply = nlohmann::json::parse(routing.assign("r", "c:\\apps\\later.exe", 2, ""));
    // The app has no process to set a policy on, so the choice is stored, and the reply names no
    // roles because none were set.
    EXPECT_EQ(reply["applied"], "queued") << reply;
    EXPECT_FALSE(reply.contains("roles"));
    // What is queued is the endpoint, not the channel number it came from.
    EXPECT_EQ(routing.sections().pending.at("c:\\apps\\later.exe"), kHeadphones);

    // Not playing is enough: an inactive session has a process to route.
    playing(4500, "C:\\Apps\\Later.exe", kSpeakers, AudioSessionStateInactive);
    ASSERT_TRUE(waitFor([&] { return routing.sections().assigned.count("c:\\apps\\later.exe") == 1; }));
    // Checked without a further wait, so the queued entry has to be gone by the time the assigned
    // one shows.
    EXPECT_TRUE(routing.sections().pending.empty());
    EXPECT_EQ(persistedEndpointsOf(4500).at(0), policyIdOfEndpoint(kHeadphones));
}

// Two engines of one user share the store's folder. The first to start keeps
// the store for its life; the second says so once, saves nothing, and tells
// its client when a choice could not be kept, so the file never loses what
// the first acknowledged.
TEST_F(AppOperationsTest, ASecondEngineOnTheSameStoreSavesNothingAndSaysSo) {
    ASSERT_EQ(writeSimDriveFile("C:\\Apps\\Later.exe", "exe"), "");
    std::ofstream(dir.file("lasso.json"))
        << R"({"seen": [{"identity": "c:\\apps\\later.exe", "displayName": "Later", "lastSeenUnix": 1}]})";
    start();
    // Capturing starts before the second engine does, so that its one-time message is caught.
    OutputCapture capture;
    AppRouting second;
    std::string why;
    ASSERT_TRUE(second.start(why)) << why;
    // The two engines give strip 2 different devices, so the endpoint found in the file at the end
    // tells whose choice was saved.
    second.noteChannelInput(2, kSpeakers);
    routing.noteChannelInput(2, kHeadphones);
    EXPECT_EQ(nlohmann::json::parse(routing.assign("r", "c:\\apps\\later.exe", 2, ""))["applied"], "queued");
    EXPECT_EQ(second.assign("r", "c:\\apps\\later.exe", 2, ""),
              refusal("store_write_failed", "c:\\apps\\later.exe", "vocari could not save that, so the app is not queued."));
    // The choice that could not be saved must not linger in memory either, or the engine would
    // later apply something it had refused.
    EXPECT_FALSE(second.sections().pending.count("c:\\apps\\later.exe"));
    second.stop();
    const std::string out = capture.out();
    EXPECT_EQ(countOf(out, "[vocari-engine] another engine keeps the lasso store, so this one will save nothing to it\n"),
              1u) << out;
    // At least one, because any other save the second engine tries fails with the same line.
    EXPECT_GE(countOf(out, "[vocari-engine] lasso store not saved: another engine keeps it\n"), 1u) << out;
    // The file itself is parsed, so neither engine's memory can hide a lost entry.
    LoadedStore stored;
    std::string error;
    parseLassoStore(error, readFile(dir.file("lasso.json")), stored);
    EXPECT_EQ(error, "");
    EXPECT_EQ(stored.pending, (std::map<std::string, std::string>{{"c:\\apps\\later.exe", kHeadphones}}));
}

TEST_F(AppOperationsTest, ADirectAssignReplacesAnOlderQueuedChoice) {
    ASSERT_EQ(writeSimDriveFile("C:\\Apps\\Player.exe", "exe"), "");
    // The queued choice is the speakers and the later direct one the headphones, so the final
    // endpoint shows which of them won.
    std::ofstream(dir.file("lasso.json")) << R"({"pending": {"c:\\apps\\player.exe": ")" << kSpeakers
                                          << R"("}, "seen": [{"identity": "c:\\apps\\player.exe", "lastSeenUnix": 1}]})";
    // The policy refuses until the assign, so the publisher cannot apply the old lasso first.
    setPolicyRefusal(E_ACCESSDENIED);
    playing(4242, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    start();
    ASSERT_TRUE(listed(kPlayer));
    // Lifted just before the assign, which needs the policy to accept it.
    setPolicyRefusal(std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(routing.assign("r", kPlayer, -1, kHeadphones))["ok"], true);
    EXPECT_TRUE(routing.sections().pending.empty());
    // A queued entry left behind would be applied on this publication and put the player back on
    // the speakers.
    routing.noteChannelInput(0, "");  // one more publication
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(changedMutex);
        return changed.size() >= 2;
    }));
    EXPECT_EQ(persistedEndpointsOf(4242).at(0), policyIdOfEndpoint(kHeadphones));
}

TEST_F(AppOperationsTest, UnassignCancelsAQueuedLassoOrClearsWindowsRouting) {
    ASSERT_EQ(writeSimDriveFile("C:\\Apps\\Later.exe", "exe"), "");
    // The queued endpoint is a mere "x", since cancelling removes the entry without having to
    // resolve it.
    std::ofstream(dir.file("lasso.json"))
        << R"({"pending": {"c:\\apps\\later.exe": "x"}, "seen": [{"identity": "c:\\apps\\later.exe", "lastSeenUnix": 1}]})";
    playing(4242, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    start();
    // listed() would never succeed here: the app comes from the store and has no session.
    ASSERT_TRUE(waitFor([&] {
        for (const AppRecord& a : routing.monitor().snapshot())
            if (a.identity == "c:\\apps\\later.exe") return true;
        return false;
    }));
    // For an app with a queued choice, unassigning drops the queue entry; for the player below it
    // clears the persisted endpoints.
    const nlohmann::json canceled = nlohmann::json::parse(routing.unassign("r", "c:\\apps\\later.exe"));
    EXPECT_EQ(canceled["message"], "Queued lasso canceled.") << canceled;
    EXPECT_TRUE(routing.sections().pending.empty());

    ASSERT_TRUE(listed(kPlayer));
    ASSERT_EQ(nlohmann::json::parse(routing.assign("r", kPlayer, -1, kHeadphones))["ok"], true);
    const nlohmann::json cleared = nlohmann::json::parse(routing.unassign("r", kPlayer));
    // Compared as parsed JSON, so key order does not matter. A cleared assignment is a null
    // endpointId, with no roles and no message.
    EXPECT_EQ(cleared, nlohmann::json::parse(R"({"type":"apps_assign_result","requestId":"r","ok":true,
        "identity":"c:\\apps\\player.exe","endpointId":null,"applied":"pending"})"));
    EXPECT_TRUE(persistedEndpointsOf(4242).empty());
    EXPECT_EQ(routing.unassign("r", "c:\\apps\\nope.exe"),
              refusal("app_not_found", "c:\\apps\\nope.exe", "That app is no longer in the list."));
}

TEST_F(AppOperationsTest, NamingForgettingAndRestoringShowInTheList) {
    playing(4242, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    start();
    ASSERT_TRUE(listed(kPlayer));
    // Blanks and tabs around the name are trimmed before it is stored.
    const nlohmann::json named = nlohmann::json::parse(routing.setName("r", kPlayer, "  My Player\t"));
    EXPECT_EQ(named["message"], "Name saved.");
    EXPECT_EQ(named["stableKey"], kPlayer);
    nlohmann::json entry = changedEntry(kPlayer, [](const nlohmann::json& e) { return e["userNamed"] == true; });
    EXPECT_EQ(entry["displayName"], "My Player");
    // The name worked out from the app is published beside the user's own and is not overwritten
    // by it.
    EXPECT_NE(entry["derivedName"], "My Player");

    EXPECT_EQ(nlohmann::json::parse(routing.forget("r", kPlayer))["message"], "Removed from the list.");
    // A forgotten app stays in the published list with removed set, so a client can still offer to
    // restore it.
    entry = changedEntry(kPlayer, [](const nlohmann::json& e) { return e["removed"] == true; });
    EXPECT_TRUE(entry.is_object());
    EXPECT_EQ(nlohmann::json::parse(routing.restore("r", kPlayer))["message"], "Back on the list.");
    // The first restore took the mark away, so a second one has nothing to undo.
    EXPECT_EQ(routing.restore("r", kPlayer), refusal("not_removed", kPlayer, "That app is already on the list."));
    // A name that is empty after trimming clears the stored one.
    EXPECT_EQ(nlohmann::json::parse(routing.setName("r", kPlayer, " \t "))["message"], "Name cleared.");
    EXPECT_EQ(routing.setName("r", "", "x"),
              refusal("unknown_app", "", "That app is not something vocari can remember."));
}

TEST_F(AppOperationsTest, TheNameKeepsAtMost64WholeCharacters) {
    start();
    std::string name;
    // Characters alternate between one byte and two, so a limit counted in bytes would give
    // another length and could split an é.
    for (int i = 0; i < 70; ++i) name += i % 2 ? "\xC3\xA9" : "a";  // é and a
    routing.setName("r", kPlayer, name);
    const std::string stored = routing.sections().names.at(kPlayer);
    // The first 64 of the 70 characters are 32 of each kind: 32 + 64 = 96 bytes.
    EXPECT_EQ(stored.size(), 32u + 32u * 2u);
    EXPECT_EQ(stored, name.substr(0, 96));
}

TEST_F(AppOperationsTest, ANameThatCannotBeSavedAndAForgetThatCannotBeSavedLeaveTheListAsItWas) {
    // The folder does not exist, so every save fails. The variable is replaced before start(), so
    // that the engine opens this path and not the usual one.
    setenv("VOCARI_LASSO_STORE", dir.file("missing-folder/lasso.json").c_str(), 1);
    start();
    // A known value is planted so that the check after the failed forget can tell a restored mark
    // from a new or an erased one.
    routing.withSections([](StoreSections& s) { s.removed[kPlayer] = 5; });
    EXPECT_EQ(routing.forget("r", kPlayer),
              refusal("store_write_failed", kPlayer, "vocari could not save that change, so the app is still on the list."));
    EXPECT_EQ(routing.sections().removed.at(kPlayer), 5);
    EXPECT_EQ(routing.setName("r", kPlayer, "x"), refusal("store_write_failed", kPlayer, "vocari could not save that name."));
    // The name is taken back as well; otherwise it would show until the next start and then
    // vanish.
    EXPECT_TRUE(routing.sections().names.empty());
}

// start() is not called at all, so the list has never been published. The answer must still be
// well formed, with a reason a client can tell from a lasting one.
TEST_F(AppOperationsTest, BeforeTheFirstPublicationTheListSaysStarting) {
    EXPECT_EQ(routing.appsList(),
              R"({"type":"apps_list","assignmentSupported":false,"assignmentUnavailableReason":"starting","apps":[]})");
}

TEST_F(AppOperationsTest, AnOldWindowsBuildHasNoPerAppAssignment) {
    setOsBuild(14393);
    setPolicyActivationFailing(true);
    const std::string reason =
        "This Windows build (14393) does not support per-app audio device selection. Use Windows Sound settings instead.";
    start();
    // Both texts are needed: assignmentSupported is false while the engine is still starting too,
    // and only the reason shows that the build was judged.
    ASSERT_TRUE(waitFor([&] { return routing.appsList().find("\"assignmentSupported\":false") != std::string::npos &&
                                     routing.appsList().find(reason) != std::string::npos; }));
    // The player is not running, yet the answer is not app_not_found: support is checked before
    // the app is looked up.
    EXPECT_EQ(routing.assign("r", kPlayer, -1, kHeadphones), refusal("unsupported_build", kPlayer, reason));
}

TEST_F(AppOperationsTest, ANewBuildThatRefusesActivationNamesTheFirstAnswer) {
    setPolicyActivationFailing(true);
    start();
    // 0x80040154 is the Windows code for a class that is not registered. As with assign(), this
    // refusal comes before the search for the app.
    EXPECT_EQ(routing.unassign("r", kPlayer),
              refusal("interface_unavailable", kPlayer,
                      "Windows would not hand over the per-app audio interface (0x80040154). Use Windows Sound "
                      "settings instead."));
}

TEST_F(AppOperationsTest, ABuildBeforeTheNewInterfaceStillGetsThePolicy) {
    setOsBuild(19045);
    playing(4242, "C:\\Apps\\Player.exe", kSpeakers, AudioSessionStateActive);
    start();
    ASSERT_TRUE(listed(kPlayer));
    // Success is enough to check: had the interface not been obtained, the reply would be a
    // refusal as in the test above.
    EXPECT_EQ(nlohmann::json::parse(routing.assign("r", kPlayer, -1, kHeadphones))["ok"], true);
}

}  // namespace

}  // namespace app_operations_test
