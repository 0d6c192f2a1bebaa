// One plugin file scanned in a real scan child, for each way a load can end.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/plugins/plugin_scanner.h"
#include "platform/win/windows_enum.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/private_program.h"
#include "tests/support/temp_dir.h"

namespace scan_one_file_test {

namespace {

const std::string kFixtures = VOCARI_FIXTURE_DIR;

std::string fixture(const std::string& name) { return kFixtures + "/" + name + ".vst3"; }

// Short limits so that a hang is judged in seconds; the texts use whatever limits the scanner has.
PluginScanner shortScanner(int32_t stallMs = 2000, int32_t loadMs = 600000) {
    return PluginScanner(builtProgram("vocari-engine"), stallMs, loadMs);
}

class ScanOneFile : public testing::Test {
protected:
    void SetUp() override { unsetenv("DISPLAY"); }
};

// The limits a user's scan runs with: a busy machine slows the child's start,
// and only the hang test below is about the limits themselves.
TEST_F(ScanOneFile, AGoodPluginIsDescribed) {
    PluginScanner scanner = shortScanner(kScanStallLimitMs, kScanLoadLimitMs);
    const ScanResult r = scanner.scanOneFile(fixture("VocariFixtureGain"));
    EXPECT_EQ(r.verdict, ScanVerdict::ok) << r.detail;
    ASSERT_EQ(r.plugins.size(), 1u);
    EXPECT_EQ(r.plugins[0].name, "VocariFixtureGain");
    EXPECT_EQ(r.plugins[0].path, fixture("VocariFixtureGain"));
    EXPECT_EQ(r.plugins[0].file, "");
    EXPECT_FALSE(r.stopped);
}

TEST_F(ScanOneFile, VerdictsWithoutALoad) {
    TempDir dir;
    const std::string junk = dir.file("junk.vst3");
    std::ofstream(junk) << "junk";
    struct Case {
        std::string exe;
        std::string path;
        ScanVerdict verdict;
        std::string detail;
    };
    const Case cases[] = {
        {builtProgram("vocari-engine"), junk, ScanVerdict::notAPlugin, "loaded, but exposes nothing vocari can host"},
        {builtProgram("vocari-engine"), "/nope.vst3", ScanVerdict::unreadable, "the file could not be found"},
        {builtProgram("vocari-engine"), "/bad\xFF.vst3", ScanVerdict::unreadable,
         "its path could not be read exactly from the command line"},
        {dir.file("no-such-program"), junk, ScanVerdict::unreadable, "could not start the scan process"},
        // A program that exits 0 without a description.
        {"/bin/true", junk, ScanVerdict::crashed, "produced no usable description"},
    };
    for (const Case& c : cases) {
        PluginScanner scanner(c.exe, 2000, 600000);
        const ScanResult r = scanner.scanOneFile(c.path);
        EXPECT_EQ(r.verdict, c.verdict) << c.path << ": " << r.detail;
        EXPECT_EQ(r.detail, c.detail) << c.path;
        EXPECT_TRUE(r.plugins.empty());
    }
}

TEST_F(ScanOneFile, ACrashCarriesItsExceptionCode) {
    TempDir dumpsFolder;
    PluginScanner scanner(privateProgram(dumpsFolder), kScanStallLimitMs, kScanLoadLimitMs);
    const ScanResult r = scanner.scanOneFile(fixture("VocariFixtureCrash"));
    EXPECT_EQ(r.verdict, ScanVerdict::crashed);
    EXPECT_EQ(r.detail, "crashed while loading (exit code 0xC0000005)");
}

// A plugin that crashes its scan child must not replace the engine's dump beside
// the same program: the child's dump carries its mode, and its FATAL line
// names that file and the child's process.
TEST_F(ScanOneFile, ACrashedChildWritesItsOwnDumpAndLeavesTheEnginesAlone) {
    TempDir dir;
    const std::string program = privateProgram(dir);
    const std::string engineDump = dir.file("engine-crash.dmp");
    std::ofstream(engineDump) << "the engine's own dump";

    ChildProcess child({program, "--scan-plugin", fixture("VocariFixtureCrash")});
    ASSERT_TRUE(child.wait(std::chrono::seconds(60)));
    EXPECT_TRUE(child.killedBy(SIGSEGV)) << child.exitCode();
    const std::string name = "engine-crash-scan-plugin.dmp";
    EXPECT_NE(child.err().find("[vocari-engine] FATAL SEH 0xC0000005 \u2014 writing " + name + " (process " +
                               std::to_string(child.pid()) + ")\n"),
              std::string::npos)
        << child.err();
    std::ifstream childDump(dir.file(name));
    std::string magic;
    std::getline(childDump, magic);
    EXPECT_EQ(magic, "VOCARI-DUMP 1");
    std::ifstream kept(engineDump);
    std::string engineText;
    std::getline(kept, engineText);
    EXPECT_EQ(engineText, "the engine's own dump");
}

TEST_F(ScanOneFile, AHangIsJudgedAtTheLimits) {
    {
        PluginScanner scanner = shortScanner(2000, 600000);
        const ScanResult r = scanner.scanOneFile(fixture("VocariFixtureHang"));
        EXPECT_EQ(r.verdict, ScanVerdict::timedOut);
        EXPECT_EQ(r.detail, "stopped making progress for 2 s while loading");
    }
    {
        PluginScanner scanner = shortScanner(600000, 2000);
        const ScanResult r = scanner.scanOneFile(fixture("VocariFixtureHang"));
        EXPECT_EQ(r.verdict, ScanVerdict::timedOut);
        EXPECT_EQ(r.detail, "was still loading after 2 s");
    }
}

// Listings made earlier in the process, with no display and on one that has
// since gone, must not decide where this scan looks for windows.
TEST_F(ScanOneFile, APluginWaitingOnAWindowGetsTheWindowVerdictWhateverWasListedBefore) {
    const WNDENUMPROC none = [](HWND, LPARAM) -> BOOL { return TRUE; };
    EnumWindows(none, 0);
    {
        PrivateDisplay gone;
        ASSERT_FALSE(gone.name().empty()) << "Xvfb did not start";
        setenv("DISPLAY", gone.name().c_str(), 1);
        EnumWindows(none, 0);
    }
    EnumWindows(none, 0);
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display.name().c_str(), 1);
    // The limit leaves a loaded machine time to put the window up: judged
    // before it is mapped, the child would only look stalled.
    PluginScanner scanner = shortScanner(20000);
    const ScanResult r = scanner.scanOneFile(fixture("VocariFixtureWindow"));
    EXPECT_EQ(r.verdict, ScanVerdict::window) << r.detail;
    EXPECT_EQ(r.detail, "waited on a window: \"fixture window\"");
}

TEST_F(ScanOneFile, AStopRequestEndsTheChild) {
    std::atomic<bool> stop{false};
    PluginScanner scanner = shortScanner(600000, 600000);
    scanner.stopFlag = &stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const ScanResult r = scanner.scanOneFile(fixture("VocariFixtureHang"));
    stopper.join();
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.verdict, ScanVerdict::unreadable);
    EXPECT_EQ(r.detail, "the scan was stopped");
}

// Debian's zam-plugins: seventeen real third-party bundles, every one found and described.
TEST_F(ScanOneFile, TheZamPluginsFolderScansWhole) {
    const std::vector<std::string> candidates = listPluginFiles({"/usr/lib/vst3"});
    ASSERT_EQ(candidates.size(), 17u);
    PluginScanner scanner = shortScanner(kScanStallLimitMs, kScanLoadLimitMs);
    int32_t last = 0;
    scanner.scanAll(
        candidates, [&](int32_t done, int32_t, const std::string&) { last = done; }, [](const std::string&) {});
    EXPECT_EQ(last, 17);
    EXPECT_EQ(scanner.skippedLines(), std::vector<std::string>{});
    EXPECT_EQ(scanner.files.size(), 17u);
    EXPECT_GE(scanner.plugins.size(), 17u);
    for (const FileStamp& f : scanner.files) EXPECT_FALSE(f.stamp.empty()) << f.path;
}

TEST(ScanDurations, Texts) {
    const std::pair<uint32_t, const char*> cases[] = {{20000, "20 s"}, {600000, "10 min"}, {1, "1 s"},
                                                      {0, "0 s"},      {60000, "1 min"},   {90000, "90 s"},
                                                      {2001, "3 s"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(formatDuration(ms), text) << ms;
}

}  // namespace

}  // namespace scan_one_file_test
