// The engine program in its scan child mode, run as a scan child is.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/plugins/worker_modes.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace scan_child_mode_test {

namespace {

const std::string kFixtures = VOCARI_FIXTURE_DIR;

// Runs the engine program on one path and hands back everything it wrote to standard output, with
// the exit code in the out parameter. The wait is a non-fatal expectation because gtest's ASSERT
// macros only work in functions that return void.
std::string scanChildOutput(const std::string& path, int& exitCode) {
    ChildProcess child({builtProgram("vocari-engine"), "--scan-plugin", path}, {{"DISPLAY", "\x01unset"}});
    EXPECT_TRUE(child.wait(std::chrono::seconds(60)));
    exitCode = child.exitCode();
    return child.out();
}

TEST(ScanChildMode, AMissingFileIsUnreadable) {
    int code = -1;
    EXPECT_EQ(scanChildOutput("/nope.vst3", code),
              "\n{\"detail\":\"the file could not be found\",\"plugins\":[],\"verdict\":\"unreadable\"}\n");
    EXPECT_EQ(code, 0);
}

TEST(ScanChildMode, TwoClassesGiveTwoEntriesInByteOrder) {
    const std::string file = kFixtures + "/VocariFixtureTwo.vst3";
    int code = -1;
    const std::string out = scanChildOutput(file, code);
    EXPECT_EQ(code, 0);
    // Guards the arithmetic below: with fewer than two characters, the unsigned out.size() - 2
    // would wrap to a huge position.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.front(), '\n');
    // Searching from size - 2 steps over the closing newline and finds the one before the last
    // line. For "\nabc\n" (size 5) the search starts at 3 and finds 0, so start is 1 and the
    // length is 5 - 1 - 1 = 3.
    const size_t start = out.rfind('\n', out.size() - 2) + 1;
    const std::string line = out.substr(start, out.size() - 1 - start);
    const auto description = nlohmann::json::parse(line);
    // Dumping with sorted keys gives the same bytes only when the line was sorted and compact.
    EXPECT_EQ(description.dump(), line);
    EXPECT_EQ(description["verdict"], "ok");
    EXPECT_FALSE(description.contains("detail"));
    ASSERT_EQ(description["plugins"].size(), 2u);
    EXPECT_EQ(description["plugins"][0]["name"], "VocariFixtureGain");
    EXPECT_EQ(description["plugins"][1]["name"], "VocariFixtureGain Second");
    for (const auto& entry : description["plugins"]) {
        EXPECT_EQ(entry.size(), 10u);
        EXPECT_EQ(entry["path"], file);
        EXPECT_EQ(entry["numInputs"], 2);
        EXPECT_EQ(entry["numOutputs"], 2);
        const std::string ref = entry["ref"];
        const std::string prefix = file + "|";
        // Fatal, since the substr calls below throw if the reference is shorter than the prefix.
        ASSERT_EQ(ref.compare(0, prefix.size(), prefix), 0) << ref;
        // Eighteen characters hold two eight-digit lowercase hex numbers, each closed by a bar,
        // hence the bars at 8 and 17.
        const std::string ids = ref.substr(prefix.size(), 18);
        EXPECT_EQ(ids[8], '|');
        EXPECT_EQ(ids[17], '|');
        EXPECT_EQ(ids.find_first_not_of("0123456789abcdef|"), std::string::npos) << ref;
        EXPECT_EQ(ref.substr(prefix.size() + 18), entry["name"].get<std::string>());
        EXPECT_EQ(std::string(entry["uid"]).rfind("VST3-" + std::string(entry["name"]) + "-", 0), 0u);
    }
    EXPECT_NE(description["plugins"][0]["ref"], description["plugins"][1]["ref"]);
}

TEST(ScanChildMode, AFileThatIsNoPluginLoadsButExposesNothing) {
    TempDir dir;
    const std::string path = dir.file("Plain text é.vst3");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // child opens the file.
    std::ofstream(path) << "not a plugin";
    int code = -1;
    EXPECT_EQ(scanChildOutput(path, code),
              "\n{\"detail\":\"loaded, but exposes nothing vocari can host\",\"plugins\":[],\"verdict\":\"not-a-plugin\"}\n");
    EXPECT_EQ(code, 0);
}

// Negative numbers appear as their 32-bit two's complement (-1 gives ffffffff) and small ones are
// padded to eight digits. The name is not escaped, so a bar inside it stays and only the fields
// before it have fixed widths.
TEST(ScanChildMode, ReferenceText) {
    EXPECT_EQ(pluginRef("/a b/é.vst3", -1, 0x1A2B, "Name|x"), "/a b/é.vst3|ffffffff|00001a2b|Name|x");
    EXPECT_EQ(pluginRef("", 0, 0, ""), "|00000000|00000000|");
}

}  // namespace

}  // namespace scan_child_mode_test
