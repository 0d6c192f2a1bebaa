// What hosting children write reaches the engine's console a whole line at a
// time: a plugin that writes a line in pieces has no engine line land inside
// it, a line with no end is printed as one when its child ends (however it
// ends), and a line with no end for ever is printed in bounded pieces. The
// children are the worker probe running a script as its plugin
// (tests/plugins/fixtures/worker_probe.cc); this process plays the engine.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/console_line.h"
#include "engine/plugins/worker_process_link.h"
#include "tests/plugins/link_harness.h"
#include "tests/support/output_capture.h"
#include "tests/support/temp_dir.h"

namespace child_console_test {

namespace {

const std::string kProbe = builtProgram("vocari-worker-probe");

// The lines of a console, each with its end; what follows the last end is no line yet.
std::vector<std::string> wholeLines(const std::string& console) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = console.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(console.substr(start, end - start));
    return lines;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool launch(WorkerProcessLink& link, const std::string& script) {
    return link.launchPlugin(kProbe, script, 240, 2, 48000);
}

}  // namespace

// Like a plugin whose library writes a warning and then its line end: the
// engine prints lines of its own between the child's writes.
TEST(ChildConsole, ALineWrittenInPiecesIsPrintedWholeWithNoEngineLineInsideIt) {
    OutputCapture console;
    TempDir gates;
    WorkerProcessLink link;
    ASSERT_TRUE(launch(link, "pieces|" + gates.path()));
    for (const std::string piece : {"1", "2"}) {
        ASSERT_TRUE(waitUntil([&] { return exists(gates.file(piece)); }));
        printOutLine("[PluginHost] the engine's own line " + piece);
        printErrLine("[PluginHost] the engine's own line " + piece);
        std::ofstream(gates.file(piece + ".go"));
    }
    ASSERT_TRUE(waitUntil([&] { return link.childHasExited(); }));
    link.teardown();

    for (const auto& [stream, printed, childLine] :
         {std::tuple{"output", console.out(), "[child] out one, out two, out three"},
          std::tuple{"error", console.err(), "[child] err one, err two, err three"}}) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(wholeLines(printed), (std::vector<std::string>{"[PluginHost] the engine's own line 1",
                                                                 "[PluginHost] the engine's own line 2", childLine}))
            << printed;
    }
}

// Each case's bytes go to the child's standard error, and the child ends as
// the case says; once its link is torn down, the console holds these lines.
TEST(ChildConsole, WhatAChildWroteIsPrintedAsWholeLinesHoweverItEnds) {
    const std::string longLine = std::string(4095, 'a') + "\xC3\xA9" + std::string(5000, 'b');
    const struct {
        const char* what;
        std::string written;
        const char* ending;
        std::vector<std::string> lines;
    } cases[] = {
        {"a last line without its end, the child exiting", "[child] first\n[child] last words", "exit",
         {"[child] first", "[child] last words"}},
        {"a last line without its end, the child crashing", "[child] last words before the fault", "crash",
         {"[child] last words before the fault"}},
        {"a last line without its end, while a process the child started holds the pipe",
         "[child] last words\n[child] and more", "grandchild", {"[child] last words", "[child] and more"}},
        // Cut at 4096 bytes, never inside a character: the 4096th byte begins one.
        {"a line longer than a piece", longLine + "\n", "exit",
         {std::string(4095, 'a'), "\xC3\xA9" + std::string(4094, 'b'), std::string(906, 'b')}},
        {"a line of exactly one piece", std::string(4096, 'c') + "\n", "exit", {std::string(4096, 'c')}},
        {"Windows line ends and an empty line", "one\r\n\r\ntwo\n", "exit", {"one", "", "two"}},
        {"control characters inside a line", "tab\there \x1b[31mred\rback\n", "exit",
         {"tab\\there \\x1B[31mred\\rback"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        const std::string script = folder.file("written");
        std::ofstream(script, std::ios::binary) << c.written;
        std::string printed;
        {
            OutputCapture console;
            WorkerProcessLink link;
            ASSERT_TRUE(launch(link, "write|" + script + "|" + c.ending));
            ASSERT_TRUE(waitUntil([&] { return link.childHasExited(); }));
            if (std::string(c.ending) == "crash") {
                EXPECT_EQ(link.childExitCode(), 0xC000001Du);
            }
            link.teardown();
            printed = console.err();
        }
        EXPECT_EQ(wholeLines(printed), c.lines) << printed;
        std::ifstream grandchild(script + ".grandchild");
        for (pid_t pid; grandchild >> pid;) kill(pid, SIGKILL);
    }
}

// The engine keeps no copy of a child's write end and no other child is
// given one, so a child's pipe ends with the child: its last line is printed
// as it exits, while another child runs on and before its link is torn down.
TEST(ChildConsole, AChildsLastLineIsPrintedAsItExitsWhileAnotherChildRuns) {
    OutputCapture console;
    TempDir folder;
    const std::string script = folder.file("written");
    std::ofstream(script) << "[child] last words";
    WorkerProcessLink first, second;
    ASSERT_TRUE(launch(first, "write|" + script + "|exit"));
    ASSERT_TRUE(launch(second, "hold|" + folder.path()));

    EXPECT_TRUE(waitUntil([&] { return console.err().find("[child] last words\n") != std::string::npos; }))
        << console.err();
    EXPECT_FALSE(second.childHasExited());
    std::ofstream(folder.file("release"));
    ASSERT_TRUE(waitUntil([&] { return second.childHasExited(); }));
}

}  // namespace child_console_test
