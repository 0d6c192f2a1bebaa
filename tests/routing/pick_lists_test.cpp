// Listing applications before they play: the running apps with windows, and
// the apps Windows keeps audio settings for, read from the simulated
// registry, drives and package manifests; and remembering one of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "engine/routing/app_routing.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_packages.h"
#include "platform/sim/sim_recorded_apps.h"
#include "platform/win/clock.h"
#include "tests/routing/app_routing_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace pick_lists_test {

namespace {

// The last test compares the reply's note with this text character for character, so any change of
// wording has to be made here and in the engine together.
constexpr const char* kNote =
    "Apps running as administrator cannot be listed. Play a sound from one once and it appears on its own.";
constexpr const char* kStorePackage = "C:\\Program Files\\WindowsApps\\Acme.Notes_11.2.0.0_x64__k2b7q9m4d1f0e";

class PickListsTest : public AppRoutingFixture {
protected:
    // An executable Windows has recorded audio settings for.
    static void recorded(const std::string& path, int64_t writtenUnix, bool onDisk = true) {
        // With onDisk false the audio settings are recorded but no file is written, which is how a
        // test stands for an app that has since been uninstalled.
        if (onDisk) {
            // ASSERT returns from this helper only. If the write fails, nothing is recorded and
            // the calling test continues with its next line, already marked as failed.
            ASSERT_EQ(writeSimDriveFile(path, "exe", writtenUnix), "");
        }
        ASSERT_EQ(recordAppAudioSettings(path), "");
    }
    nlohmann::json recordedApps() { return nlohmann::json::parse(routing.recordedList("r"))["apps"]; }
};

// Builds a whole entry to compare with ==, so a missing, extra or differing key fails the check.
// The icon is expected to be present as null.
nlohmann::json pickEntry(const std::string& identity, const std::string& displayName, const std::string& exePath,
                         bool packaged) {
    return {{"identity", identity}, {"displayName", displayName}, {"exePath", exePath},
            {"isPackaged", packaged}, {"iconPngBase64", nullptr}};
}

// Seven paths are recorded and four are listed: Gone.exe has no file, and Chat and Old each lose
// one of their two installs.
TEST_F(PickListsTest, RecordedAppsAreThePresentExecutablesOncePerAppWithTheirDriveLetterPaths) {
    recorded("C:\\Apps\\Here.exe", 1000);
    recorded("C:\\Apps\\Gone.exe", 1000, false);
    // Two installs of one app share a stable key; the one written last is listed.
    recorded("C:\\Chat\\app-1.0.12\\Chat.exe", 3000);
    recorded("C:\\Chat\\app-1.0.9\\Chat.exe", 2000);
    // Here the lower version has the later write time, 5000 against 4000, so 2.1 must win. This
    // shows that the time decides and not the version number, which the Chat pair alone would
    // leave open.
    recorded("C:\\Tools\\app-2.1\\Old.exe", 5000);
    recorded("C:\\Tools\\app-2.2\\Old.exe", 4000);
    // Installed by the store: the identity is the package family name and the manifest's Id.
    ASSERT_EQ(writeSimDriveFile(std::string(kStorePackage) + "\\AppxManifest.xml",
                                R"(<Package><Applications><Application Id="NotesApp" Executable="Notes.exe"/>)"
                                R"(<Application Id="Sync" Executable="sync\Sync.exe"/></Applications></Package>)"),
              "");
    recorded(std::string(kStorePackage) + "\\Notes.exe", 1000);
    start();

    const nlohmann::json apps = recordedApps();
    // Stops the test on a wrong count, so that the indexes below exist. They also pin the order,
    // with the packaged app last.
    ASSERT_EQ(apps.size(), 4u) << apps;
    EXPECT_EQ(apps[0], pickEntry("c:\\apps\\here.exe", "Here", "C:\\Apps\\Here.exe", false));
    EXPECT_EQ(apps[1], pickEntry("c:\\chat\\app-1.0.12\\chat.exe", "Chat", "C:\\Chat\\app-1.0.12\\Chat.exe", false));
    EXPECT_EQ(apps[2], pickEntry("c:\\tools\\app-2.1\\old.exe", "Old", "C:\\Tools\\app-2.1\\Old.exe", false));
    // Notes.exe matches the Executable of the first application in the manifest, so the part after
    // the exclamation mark is NotesApp and not Sync.
    EXPECT_EQ(apps[3]["identity"], "Acme.Notes_k2b7q9m4d1f0e!NotesApp");
    EXPECT_EQ(apps[3]["isPackaged"], true);
    EXPECT_EQ(apps[3]["exePath"], std::string(kStorePackage) + "\\Notes.exe");
}

// A desktop program shipped in a package: the nearest manifest above the
// executable decides, and only when its package family is installed.
TEST_F(PickListsTest, AManifestAboveAnExecutableMakesItPackagedWhenItsFamilyIsInstalled) {
    ASSERT_EQ(installSimPackage({"Acme.Desk", "CN=Acme & Co"}), "");
    // The family name is worked out from the name and the plain publisher text. The manifest below
    // writes the same publisher with &amp;, so the two agree only if the reader decodes the XML
    // entity.
    const std::string family = simPackageFamilyName("Acme.Desk", "CN=Acme & Co");
    struct Case {
        const char* what;
        std::string folder;
        std::string identityTag;
        std::string applications;
        std::string identity;  // empty: not listed
        bool packaged;
    };
    const std::string installed = R"(<Identity Name="Acme.Desk" Publisher="CN=Acme &amp; Co" Version="1.0.0.0"/>)";
    const std::string other = R"(<Identity Name="Acme.Other" Publisher="CN=Acme" Version="1.0.0.0"/>)";
    // A single application is taken even when its Executable names another file. With several, the
    // path relative to the manifest must match, and bin/x64/Tool.exe matches despite its forward
    // slashes. Two without a match leave the app out altogether, while a family that is not
    // installed leaves it an ordinary desktop app under its lower-cased path.
    const Case cases[] = {
        {"one application, named by no Executable", "C:\\Desk", installed,
         R"(<Application Id="Desk" Executable="other.exe"/>)", family + "!Desk", true},
        {"the application whose Executable matches", "C:\\Pick", installed,
         R"(<Application AppId="x" Id="One" Executable="one.exe"/><Application Id="Two" Executable="bin/x64/Tool.exe"/>)",
         family + "!Two", true},
        {"two applications and no match", "C:\\Skip", installed,
         R"(<Application Id="One" Executable="a.exe"/><Application Id="Two" Executable="b.exe"/>)", "", false},
        {"a family that is not installed", "C:\\Plain", other, R"(<Application Id="Other" Executable="x.exe"/>)",
         "c:\\plain\\bin\\x64\\tool.exe", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(writeSimDriveFile(c.folder + "\\AppxManifest.xml",
                                    "<Package>" + c.identityTag + "<Applications>" + c.applications + "</Applications></Package>"),
                  "");
        // The executable lies two folders below its manifest, so the search has to climb from x64
        // through bin to find it.
        recorded(c.folder + "\\bin\\x64\\Tool.exe", 1000);
    }
    start();
    const nlohmann::json apps = recordedApps();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays null when no entry has the path, which is how a case with an empty identity is
        // checked. The search goes by path because the identity is what is being tested.
        nlohmann::json found;
        for (const nlohmann::json& app : apps)
            if (app["exePath"] == c.folder + "\\bin\\x64\\Tool.exe") found = app;
        if (c.identity.empty()) {
            EXPECT_TRUE(found.is_null()) << found;
            continue;
        }
        ASSERT_TRUE(found.is_object()) << apps;
        EXPECT_EQ(found["identity"], c.identity);
        EXPECT_EQ(found["isPackaged"], c.packaged);
    }
}

TEST_F(PickListsTest, RememberListsARecordedAppOrSaysWindowsNeverHeardIt) {
    recorded("C:\\Apps\\Here.exe", 1000);
    start();
    // The full reply text is compared, so key order, escaping and the echoed identity are all part
    // of what clients are promised.
    EXPECT_EQ(routing.remember("r", "c:\\apps\\nope.exe"),
              R"({"code":"app_not_found","identity":"c:\\apps\\nope.exe","message":"That app is not one Windows has heard on this computer.","ok":false,"requestId":"r","type":"apps_assign_result"})");
    const std::string remembered =
        R"({"applied":"remembered","identity":"c:\\apps\\here.exe","ok":true,"requestId":"r","type":"apps_assign_result"})";
    EXPECT_EQ(routing.remember("r", "c:\\apps\\here.exe"), remembered);
    // Remembering an app a second time succeeds with the same reply.
    EXPECT_EQ(routing.remember("r", "c:\\apps\\here.exe"), remembered);
    EXPECT_TRUE(routing.sections().seen.at("c:\\apps\\here.exe").chosen);
    // Listed now, so no longer offered.
    EXPECT_TRUE(recordedApps().empty());
    // Only the removed mark is added and the seen entry is not touched, so the refusal below shows
    // that the mark outweighs having been remembered.
    routing.withSections([](StoreSections& s) { s.removed["c:\\apps\\here.exe"] = 1; });
    EXPECT_EQ(nlohmann::json::parse(routing.remember("r", "c:\\apps\\here.exe"))["code"], "removed");
}

// The routing worker's 5 s wait runs on the test's clock, installed before any thread starts.
class RememberUnanswered : public PickListsTest {
protected:
    void SetUp() override {
        clock.emplace();
        PickListsTest::SetUp();
    }
    // The reverse of SetUp: the base fixture is torn down while the clock still exists, and only
    // then does the clock go.
    void TearDown() override {
        PickListsTest::TearDown();
        clock.reset();
    }
    // Optional so that SetUp and TearDown decide when the clock comes and goes, rather than the
    // fixture's constructor and destructor.
    std::optional<ManualClock> clock;
};

TEST_F(RememberUnanswered, TheEngineDidNotRespondWhenTheWorkerIsStoppedOrTooBusy) {
    recorded("C:\\Apps\\Here.exe", 1000);
    const std::string noAnswer =
        R"({"code":"internal_error","identity":"c:\\apps\\here.exe","message":"The engine did not respond.","ok":false,"requestId":"r","type":"apps_assign_result"})";
    // Nothing advances the test clock around this call, nor around the one after stop, so neither
    // reply may depend on the five seconds running out.
    EXPECT_EQ(routing.remember("r", "c:\\apps\\here.exe"), noAnswer) << "before start";

    start();
    std::promise<void> release;
    // A shared future can be copied, so the posted task holds its own handle. It keeps the worker
    // busy until release is set.
    std::shared_future<void> released = release.get_future().share();
    routing.post([released] { released.wait(); });
    // The call blocks its caller, so it runs on a second thread while this one moves the clock.
    auto answer = std::async(std::launch::async, [&] { return routing.remember("r", "c:\\apps\\here.exe"); });
    // Time passes until the caller gives up, however late its wait began.
    for (int second = 0; second < 60 && answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
         ++second)
        TestClock::advanceMs(1000);
    // The loop also ends when its 60 steps are used up. This tells the two endings apart and keeps
    // get() from blocking.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(answer.get(), noAnswer);
    EXPECT_EQ(routing.sections().seen.count("c:\\apps\\here.exe"), 0u);
    // The count above was taken while the worker was still held, so it could not yet show whether
    // the abandoned task would run later.
    release.set_value();
    // The task given up on never runs once the worker is free: the client was
    // told it did not happen, and it did not.
    EXPECT_TRUE(routing.runOnWorkerBool([] { return true; }, false));
    EXPECT_EQ(routing.sections().seen.count("c:\\apps\\here.exe"), 0u);

    routing.stop();
    EXPECT_EQ(routing.remember("r", "c:\\apps\\here.exe"), noAnswer) << "after stop";
}

TEST_F(PickListsTest, ThePickListAlwaysCarriesTheAdministratorNote) {
    ASSERT_EQ(startSimApp({10, "C:\\Apps\\Editor.exe", "", "", false, {{"Editor", false, false}}}), "");
    ASSERT_EQ(startSimApp({20, "C:\\Games\\GameWebHelper.exe", "", "", false, {{"web", false, false}}}), "");
    SimMachine::syncCurrent();
    start();
    for (const bool showAll : {false, true}) {
        SCOPED_TRACE(showAll);
        const nlohmann::json reply = nlohmann::json::parse(routing.pickList("p", showAll));
        EXPECT_EQ(reply["note"], kNote);
        EXPECT_EQ(reply["showAll"], showAll);
        EXPECT_EQ(reply["type"], "apps_pick_list");
        // The second app is offered only with showAll. Editor comes first in both replies, so the
        // one left out is GameWebHelper.
        EXPECT_EQ(reply["apps"].size(), showAll ? 2u : 1u) << reply;
        EXPECT_EQ(reply["apps"][0]["identity"], "c:\\apps\\editor.exe");
    }
}

}  // namespace

}  // namespace pick_lists_test
