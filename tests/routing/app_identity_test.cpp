/*
 * Checks how an app is identified and named on the simulated machine. Device paths, session
 * identifiers and process numbers are turned into executable paths or model ids, stored identities
 * are brought to one canonical form, and a display name is then derived from the executable or the
 * packaged app. An input that cannot be resolved gives an empty string. The simulated drives must
 * be set before a path is translated, so the fixture does that first.
 */
#include "engine/routing/app_identity.h"

#include <gtest/gtest.h>

#include "engine/routing/app_display_name.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_drives.h"
#include "platform/sim/sim_machine.h"

namespace app_identity_test {

namespace {

class AppIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(setSimDrives({{'C', "\\Device\\HarddiskVolume3", 3, true}, {'D', "\\Device\\HarddiskVolume10", 3, true}}),
                  "");
    }
    // Apps and drives set up by one test must not reach the next.
    void TearDown() override { SimMachine::forgetCurrent(); }
};

TEST_F(AppIdentityTest, DevicePathsBecomeDriveLetterPaths) {
    EXPECT_EQ(devicePathToDrivePath(u"\\Device\\HarddiskVolume3\\Games\\x.exe"), u"C:\\Games\\x.exe");
    // Volume 10 must not be taken for volume 1's prefix, nor 3 for 30.
    EXPECT_EQ(devicePathToDrivePath(u"\\device\\harddiskvolume10\\a.exe"), u"D:\\a.exe");
    EXPECT_EQ(devicePathToDrivePath(u"\\Device\\HarddiskVolume30\\a.exe"), u"");
    // A path that already has a drive letter comes back as it is, slash and case included.
    EXPECT_EQ(devicePathToDrivePath(u"c:/a.exe"), u"c:/a.exe");
    EXPECT_EQ(devicePathToDrivePath(u"\\\\server\\share\\x.exe"), u"");
    EXPECT_EQ(devicePathToDrivePath(u""), u"");
}

TEST_F(AppIdentityTest, StoredIdentitiesAreCarriedToTheirCurrentForm) {
    EXPECT_EQ(canonicalIdentity("C:\\Games\\X.exe"), "c:\\games\\x.exe");
    EXPECT_EQ(canonicalIdentity("\\Device\\HarddiskVolume3\\Games\\X.exe"), "c:\\games\\x.exe");
    // An empty result means there is no current form to carry the entry to. Paths are lower-cased,
    // while a packaged app's id keeps its case.
    EXPECT_EQ(canonicalIdentity("unknown:4242"), "");
    EXPECT_EQ(canonicalIdentity("\\\\server\\share\\x.exe"), "");
    EXPECT_EQ(canonicalIdentity("Acme.Notes_k2b7!App"), "Acme.Notes_k2b7!App");
    EXPECT_EQ(canonicalIdentity("system-sounds"), "system-sounds");
}

TEST_F(AppIdentityTest, ProcessesAnswerWithPathAndModelId) {
    ASSERT_EQ(startSimApp({100, "C:\\Games\\X.exe", "", "", false, {}}), "");
    ASSERT_EQ(startSimApp({200, "C:\\Program Files\\WindowsApps\\n\\notes.exe", "Acme.Notes_k2b7!App", "Notes", false, {}}),
              "");
    ASSERT_EQ(startSimApp({300, "C:\\Admin\\tool.exe", "", "", true, {}}), "");
    EXPECT_EQ(processImagePath(100), u"C:\\Games\\X.exe");
    EXPECT_EQ(appUserModelIdOfProcess(100), u"");
    EXPECT_EQ(appUserModelIdOfProcess(200), u"Acme.Notes_k2b7!App");
    EXPECT_EQ(processImagePath(300), u"");  // runs as administrator
    EXPECT_EQ(processImagePath(0), u"");
    EXPECT_EQ(processImagePath(999), u"");
}

TEST_F(AppIdentityTest, SessionInstanceIdentifiersCarryTheExecutable) {
    // The path runs from the bar to the first %b, or to the end if no %b follows.
    EXPECT_EQ(sessionInstanceExePath(u"{0.0.0.1}|\\Device\\HarddiskVolume3\\a.exe%b{11}|1%b42"),
              u"\\Device\\HarddiskVolume3\\a.exe");
    EXPECT_EQ(sessionInstanceExePath(u"{0.0.0.1}|\\Device\\x.exe"), u"\\Device\\x.exe");
    EXPECT_EQ(sessionInstanceExePath(u"no bar here"), u"");
}

TEST_F(AppIdentityTest, DisplayNamesFallFromDescriptionToSteamFolderToFileName) {
    ASSERT_EQ(describeSimExecutable("C:\\Games\\x.exe", {"X Game", false, ""}), "");
    ASSERT_EQ(describeSimExecutable("D:\\Steam\\steamapps\\common\\Space Game\\bin\\sg.exe", {"Space", true, ""}), "");
    EXPECT_EQ(appDisplayNameOfExe(u"C:\\Games\\x.exe"), "X Game");
    // A version resource without a translation table gives no description.
    EXPECT_EQ(appDisplayNameOfExe(u"D:\\Steam\\steamapps\\common\\Space Game\\bin\\sg.exe"), "Space Game");
    // With neither a description nor a Steam folder the file name is left, and its extension is
    // dropped whatever its case.
    EXPECT_EQ(appDisplayNameOfExe(u"C:\\Tools\\Thing.EXE"), "Thing");
    // Nothing follows the common folder here, so there is no game name to take.
    EXPECT_EQ(steamGameName("c:\\steamapps\\common\\"), "");
    EXPECT_EQ(fileNameOfPath("c:/a\\b/c.exe"), "c.exe");
    // Only ASCII letters are lowered: B changes, the bytes of Ä do not.
    EXPECT_EQ(toLowerAscii("C:\\ÄB"), "c:\\Äb");
}

TEST_F(AppIdentityTest, AppsFolderNamesOfPackagedApps) {
    ASSERT_EQ(startSimApp({200, "C:\\p\\notes.exe", "Acme.Notes_k2b7!App", "Acme Notes", false, {}}), "");
    // This name is an unresolved resource reference, which counts as no name.
    ASSERT_EQ(startSimApp({201, "C:\\p\\raw.exe", "Acme.Raw_k2b7!App", "@{Acme.Raw?ms-resource://x}", false, {}}), "");
    EXPECT_EQ(appsFolderDisplayName(u"Acme.Notes_k2b7!App"), "Acme Notes");
    EXPECT_EQ(appsFolderDisplayName(u"Acme.Raw_k2b7!App"), "");
    EXPECT_EQ(appsFolderDisplayName(u"Other!App"), "");
}

}  // namespace

}  // namespace app_identity_test
