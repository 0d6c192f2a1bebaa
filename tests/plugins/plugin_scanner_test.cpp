// The walk over the candidates: which files need a scan child and how each
// outcome lands in the lists. No child can start here (the program does not
// exist), so any file that needed one shows as "could not start".
#include "engine/plugins/plugin_scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace plugin_scanner_test {

namespace {

// What scanAll reported, in order: the done and total counts of each progress call, and the path
// given to each call of the second callback.
struct Walk {
    std::vector<std::pair<int32_t, int32_t>> progress;
    std::vector<std::string> files;
};

// The callbacks write to a local, so scanAll must make all its calls before it returns.
Walk scanAllOf(PluginScanner& scanner, const std::vector<std::string>& candidates) {
    Walk walk;
    scanner.scanAll(
        candidates, [&](int32_t done, int32_t total, const std::string&) { walk.progress.emplace_back(done, total); },
        [&](const std::string& path) { walk.files.push_back(path); });
    return walk;
}

// A stamp is the size in bytes, a colon and a time: five bytes give a text starting with "5:", and
// substr(2) skips that to reach the time.
TEST(PluginScannerWalk, StampsOfFilesAndBundles) {
    TempDir dir;
    const std::string file = dir.file("a.vst3");
    std::ofstream(file) << "12345";
    const std::string stamp = pluginFileStamp(file);
    EXPECT_EQ(stamp.rfind("5:", 0), 0u) << stamp;
    EXPECT_GT(std::stoull(stamp.substr(2)), 116444736000000000ULL);  // after 1970 in 100 ns units since 1601

    // A bundle is stamped by the module inside it, so the stamp is empty until B.so exists and
    // then starts with that file's size, 3.
    const std::string bundle = dir.file("B.vst3");
    std::filesystem::create_directories(bundle + "/Contents/x86_64-linux");
    EXPECT_EQ(pluginFileStamp(bundle), "");
    std::ofstream(bundle + "/Contents/x86_64-linux/B.so") << "123";
    EXPECT_EQ(pluginFileStamp(bundle).rfind("3:", 0), 0u);
    EXPECT_EQ(pluginFileStamp(dir.file("missing.vst3")), "");
    EXPECT_EQ(pluginFileStamp(""), "");
}

// One candidate of each kind: already blocked, changed since its stamp, and unchanged. Only the
// changed one gets as far as starting a child, which fails because the program does not exist.
TEST(PluginScannerWalk, BlockedAndUnchangedFilesNeedNoChild) {
    TempDir dir;
    const std::string blocked = dir.file("blocked.vst3"), same = dir.file("same.vst3"), changed = dir.file("changed.vst3");
    for (const std::string& f : {blocked, same, changed}) std::ofstream(f) << "x";
    PluginScanner scanner(dir.file("no-engine"), 20000, 600000);
    scanner.blocked.push_back({blocked, ScanVerdict::crashed, "before"});
    scanner.files.push_back({same, pluginFileStamp(same)});
    // No one-byte file has this stamp, as its size and time would have to be 1 and 1, so the file
    // counts as changed.
    scanner.files.push_back({changed, "1:1"});
    scanner.plugins.push_back({"uid", "", "kept", "", "", "", changed, changed, 2, 2, false});

    const Walk walk = scanAllOf(scanner, {blocked, changed, same});
    // Skipped candidates count as done too, so the progress reaches 3 of 3.
    EXPECT_EQ(walk.progress, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {2, 3}, {3, 3}}));
    // The second callback hears only of the file that needed a child, then gets an empty path once
    // nothing is being read.
    EXPECT_EQ(walk.files, (std::vector<std::string>{changed, ""}));
    // The old entry stays first and untouched, and the new failure is added after it.
    ASSERT_EQ(scanner.blocked.size(), 2u);
    EXPECT_EQ(scanner.blocked[0].detail, "before");
    EXPECT_EQ(scanner.blocked[1].path, changed);
    EXPECT_EQ(scanner.blocked[1].detail, "could not start the scan process");
    // A failed file loses its stamp but keeps what an earlier good scan found.
    ASSERT_EQ(scanner.files.size(), 1u);
    EXPECT_EQ(scanner.files[0].path, same);
    EXPECT_EQ(scanner.plugins.size(), 1u);
    EXPECT_EQ(scanner.skippedLines(),
              (std::vector<std::string>{"[vocari-engine] plugin skipped (crashed): " + blocked + ": before",
                                        "[vocari-engine] plugin skipped (unreadable): " + changed +
                                            ": could not start the scan process"}));
}

// The flag is set before the walk begins, yet the blocked file b is still passed and counted as 1
// of 3. The walk ends at f, which would need a child, so z is not counted although it is blocked
// as well.
TEST(PluginScannerWalk, AStopRequestEndsAtTheFirstFileNeedingAChild) {
    TempDir dir;
    const std::string blocked = dir.file("b.vst3"), fresh = dir.file("f.vst3"), late = dir.file("z.vst3");
    for (const std::string& f : {blocked, fresh, late}) std::ofstream(f) << "x";
    std::atomic<bool> stop{true};
    PluginScanner scanner(dir.file("no-engine"), 20000, 600000);
    // The scanner keeps a pointer to the flag, so the flag is declared first and outlives it.
    scanner.stopFlag = &stop;
    scanner.blocked.push_back({blocked, ScanVerdict::window, "waited on a window: \"t\""});
    scanner.blocked.push_back({late, ScanVerdict::notAPlugin, "n"});
    const Walk walk = scanAllOf(scanner, {blocked, fresh, late});
    EXPECT_EQ(walk.progress, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}}));
    EXPECT_TRUE(walk.files.empty());
    // The file at which the walk stopped gets no verdict, so a later scan can still examine it.
    EXPECT_EQ(scanner.blocked.size(), 2u);
    EXPECT_EQ(scanner.skippedLines().at(0), "[vocari-engine] plugin skipped (window): " + blocked + ": waited on a window");
}

// A blocked path may come from a kept list a client gave back, and a detail
// from a plugin's own window title: each stays inside its line, cut to a length.
TEST(PluginScannerWalk, ASkippedLineHoldsItsPathAndDetailEscapedAndBounded) {
    // No scan runs here, since skippedLines works from the blocked list alone. The line break in
    // the path becomes a backslash and an n, and the 300-character detail keeps its first 200
    // characters followed by its full length.
    PluginScanner scanner("/engine", 20000, 600000);
    scanner.blocked.push_back({"/p\n[AudioEngine] forged", ScanVerdict::crashed, std::string(300, 'd')});
    EXPECT_EQ(scanner.skippedLines(),
              std::vector<std::string>{"[vocari-engine] plugin skipped (crashed): /p\\n[AudioEngine] forged: " +
                                       std::string(200, 'd') + "...[cut, 300 bytes]"});
}

// The folder b is given twice and before a, yet y.vst3 is listed once and the result is in path
// order. X.vst3 is found two levels down by its name, though it holds no module, and the text file
// is left out.
TEST(PluginScannerWalk, CandidatesAreTheVst3FilesAndBundlesBelowTheFolders) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("a/deeper/X.vst3/Contents"));
    std::filesystem::create_directories(dir.file("b"));
    std::ofstream(dir.file("b/y.vst3")) << "y";
    std::ofstream(dir.file("b/readme.txt")) << "t";
    const std::vector<std::string> files = listPluginFiles({dir.file("b"), dir.file("a"), dir.file("b")});
    EXPECT_EQ(files, (std::vector<std::string>{dir.file("a/deeper/X.vst3"), dir.file("b/y.vst3")}));
}

}  // namespace

}  // namespace plugin_scanner_test
