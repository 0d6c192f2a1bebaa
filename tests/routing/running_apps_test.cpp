/*
 * Starts made-up programs on the simulated machine and checks which of them listRunningApps
 * reports, in what order and with what details. The fixture keeps GDI+ running around its tests
 * because the icon in a record is encoded through it. The two AppIcon tests use no fixture: one
 * needs GDI+ to be down, the other only checks Base64 text. Programs and executable descriptions
 * belong to the current simulated machine, so tests that fill it drop it at the end.
 */
#include "engine/routing/running_apps.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/routing/app_icon.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_machine.h"
#include "platform/win/gdiplus.h"
#include "tests/routing/png_check.h"

namespace running_apps_test {

namespace {

class RunningAppsTest : public ::testing::Test {
protected:
    void SetUp() override {
        GdiplusStartupInput input;
        ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
    }
    void TearDown() override {
        GdiplusShutdown(token);
        SimMachine::forgetCurrent();
    }
    // startSimApp answers with an empty string on success. A failed ASSERT here returns from this
    // helper only, so the test itself carries on after reporting it.
    static void app(DWORD pid, const std::string& image, std::vector<SimWindow> windows, std::string appModelId = "") {
        ASSERT_EQ(startSimApp({pid, image, appModelId, "", false, std::move(windows)}), "");
    }
    static std::vector<std::string> identities(const std::vector<AppRecord>& apps) {
        std::vector<std::string> out;
        for (const AppRecord& a : apps) out.push_back(a.identity);
        return out;
    }
    ULONG_PTR token = 0;
};

TEST_F(RunningAppsTest, OnlyTitledUnownedNonToolWindowsOfOtherAppsCount) {
    app(10, "C:\\Games\\X.exe", {{"X", false, false}});
    ASSERT_EQ(describeSimExecutable("C:\\Games\\X.exe", {"X Game", false, "#3366cc"}), "");
    // From here each program breaks one condition: a tool window, an owned window, the engine's
    // own executable, and an empty title.
    app(20, "C:\\Tools\\palette.exe", {{"Palette", true, false}});
    app(30, "C:\\Apps\\dialog.exe", {{"Save as", false, true}});
    app(40, "C:\\Program Files\\vocari\\vocari-engine.exe", {{"vocari", false, false}});
    app(50, "C:\\Apps\\blank.exe", {{"", false, false}});
    const std::vector<AppRecord> apps = listRunningApps({}, false);
    ASSERT_EQ(identities(apps), std::vector<std::string>{"c:\\games\\x.exe"});
    const AppRecord& x = apps[0];
    EXPECT_EQ(x.displayName, "X Game");
    EXPECT_EQ(x.exePath, "C:\\Games\\X.exe");
    EXPECT_FALSE(x.isPackaged || x.playing || x.present || x.isSystemSounds);
    const std::vector<unsigned char> png = decodeBase64(x.iconPngBase64);
    // Guards the four-byte read below, which would run past the end of an empty or truncated icon.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 4), "\x89PNG");
    EXPECT_EQ(pngSize(png), (std::pair<uint32_t, uint32_t>{32, 32}));
}

TEST_F(RunningAppsTest, HelpersHideUnlessAllAreAskedForAndEachIdentityOnce) {
    // Two windows of one process and a second process whose path differs only in case must all
    // fold into the single identity c:\apps\player.exe.
    app(10, "C:\\Apps\\player.exe", {{"Player", false, false}, {"Player 2", false, false}});
    app(11, "C:\\Apps\\Player.exe", {{"Player again", false, false}});
    app(20, "C:\\Games\\GameWebHelper.exe", {{"web", false, false}});
    app(30, "C:\\Windows\\notepad.exe", {{"Notepad", false, false}});
    app(40, "C:\\Windows\\ApplicationFrameHost.exe", {{"Frame", false, false}});
    // A packaged app has no image path here, so its app model id serves as the identity and keeps
    // its case, unlike a path.
    app(50, "", {{"Notes", false, false}}, "Acme.Notes_k2b7!App");
    EXPECT_EQ(identities(listRunningApps({}, false)),
              (std::vector<std::string>{"c:\\apps\\player.exe", "Acme.Notes_k2b7!App"}));
    // Asking for all brings back the web helper and the program in the Windows folder, but the
    // frame host stays out of both lists.
    EXPECT_EQ(identities(listRunningApps({}, true)),
              (std::vector<std::string>{"c:\\apps\\player.exe", "c:\\games\\gamewebhelper.exe",
                                        "c:\\windows\\notepad.exe", "Acme.Notes_k2b7!App"}));
    // Identities in the first argument are left out of the result.
    EXPECT_EQ(identities(listRunningApps({"c:\\apps\\player.exe"}, false)),
              std::vector<std::string>{"Acme.Notes_k2b7!App"});
    const AppRecord notes = listRunningApps({"c:\\apps\\player.exe"}, false).at(0);
    EXPECT_TRUE(notes.isPackaged);
    EXPECT_EQ(notes.displayName, "Acme.Notes_k2b7!App");
    EXPECT_EQ(notes.exePath, "");
    EXPECT_EQ(notes.iconPngBase64, "");
}

TEST(AppIcon, NoIconWithoutGdiplusOrShellIcon) {
    ASSERT_EQ(describeSimExecutable("C:\\Games\\Y.exe", {"", false, "#00ff00"}), "");
    // The executable does have an icon colour, so the empty answer comes from GDI+ being down.
    EXPECT_EQ(encodeAppIconPng(u"C:\\Games\\Y.exe"), "");  // GDI+ is not running
    EXPECT_EQ(encodeAppIconPng(u""), "");
    SimMachine::forgetCurrent();
}

TEST(AppIcon, Base64PadsTheLastGroup) {
    const std::pair<const char*, const char*> cases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                                                         {"abcd", "YWJjZA=="}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(encodeBase64(reinterpret_cast<const unsigned char*>(in), std::strlen(in)), out) << in;
    // The bits 11111011 11111111 split into 62, 63 and 60 (the last padded with two zero bits),
    // giving "+", "/" and "8". This covers the two symbols that letters and digits never reach.
    const unsigned char high[] = {0xfb, 0xff};
    EXPECT_EQ(encodeBase64(high, 2), "+/8=");
}

}  // namespace

}  // namespace running_apps_test
