// The crash dumps that hosting children leave beside the program: a plugin
// that crashes its child on every load must not fill the program's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/plugins/worker_process_link.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/output_capture.h"
#include "tests/support/private_program.h"
#include "tests/support/temp_dir.h"

namespace child_crash_dumps_test {

namespace {

constexpr uint16_t kPluginNode = 41;
constexpr uint32_t kCrashCode = 0xC0000005u;

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// The process id a dump says it was written by ("process 0x..." in its header).
long dumpProcess(const std::string& dump) {
    std::ifstream in(dump);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("process ", 0) == 0) return std::stol(line.substr(8), nullptr, 16);
    }
    return -1;
}

}  // namespace

// Loaded ten times, each time in a child of its own that the plugin crashes:
// one dump stays beside the program, and it names the last child.
TEST(ChildCrashDumps, APluginThatCrashesEveryLoadLeavesOneDump) {
    hideDisplayFromChildren();
    TempDir folder;
    const std::string program = privateProgram(folder);
    const std::vector<vocari::SegmentNodeDesc> nodes{{1, kPluginNode, false, fixturePlugin("VocariFixtureCrash"), false}};

    OutputCapture console;
    std::vector<long> crashed;
    for (int load = 0; load < 10; ++load) {
        WorkerProcessLink link;
        if (!link.launchSegment(program, nodes, 240, 2, 48000)) break;
        if (!waitUntil([&] { return link.childHasExited(); }, std::chrono::seconds(60))) break;
        if (link.childExitCode() == kCrashCode) crashed.push_back(link.childPid());
    }
    ASSERT_EQ(crashed.size(), 10u);

    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"engine-crash-run-segment.dmp", "vocari-engine"}));
    EXPECT_EQ(dumpProcess(folder.file("engine-crash-run-segment.dmp")), crashed.back());
    // Each child's own lines reached the console whole before its link was gone.
    const std::string lines = "\n" + console.err();
    for (long pid : crashed)
        EXPECT_EQ(countOf(lines, "\n[vocari-engine] FATAL SEH 0xC0000005 \u2014 writing engine-crash-run-segment.dmp "
                                 "(process " + std::to_string(pid) + ")\n[vocari-engine] minidump written\n"),
                  1u)
            << lines;
}

}  // namespace child_crash_dumps_test
