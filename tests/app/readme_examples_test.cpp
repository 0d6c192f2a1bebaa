// The README's examples run as written against an engine of their own on the
// default simulated machine: every command must succeed and print the lines
// shown under it, no `--until` wait may find its text before the command it
// waits on runs, and the engine must print the lines the README says it
// prints. Commands run from a folder that holds the README's build/ and tools/.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/readme_examples.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/read_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_test_client.h"

namespace readme_examples_test {

namespace {

// Long enough for a plugin scan, and for the health report a minute after start.
constexpr auto kCommandLimit = std::chrono::seconds(180);
constexpr auto kEngineLineLimit = std::chrono::seconds(90);
// Only guards against an engine that never sends its levels.
constexpr int kFirstLevelsLimitMs = 60000;

// Whether a message the engine sends a new client, up to and with its first
// `levels`, holds `text`: the state as it stands, before anything is asked.
bool engineStateHolds(const std::string& text) {
    WsTestClient client;
    if (!client.open()) {
        ADD_FAILURE() << "no connection to look for " << text;
        return false;
    }
    for (;;) {
        WsFrame frame;
        if (!client.readFrame(frame, kFirstLevelsLimitMs)) {
            ADD_FAILURE() << "no levels message came to look for " << text;
            return false;
        }
        if (frame.payload.find(text) != std::string::npos) return true;
        if (frame.payload.rfind("{\"type\":\"levels\"", 0) == 0) return false;
    }
}

struct EngineMark {
    size_t out = 0, err = 0;
};

class ReadmeExamples : public testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path bin(VOCARI_BIN_DIR);
        std::filesystem::create_directory_symlink(bin.parent_path(), work.file("build"));
        std::filesystem::create_directory_symlink(std::filesystem::path(VOCARI_SOURCE_DIR) / "tools", work.file("tools"));
    }

    // Runs one command as the README's reader would, in bash from the work folder.
    void run(const ExampleCommand& c) {
        ChildProcess shell({"/bin/bash", "-c", "cd '" + work.path() + "' && " + c.command}, engine.env());
        ASSERT_TRUE(shell.wait(kCommandLimit)) << c.command;
        const std::string printed = shell.out() + shell.err();
        EXPECT_EQ(shell.exitCode(), 0) << c.command << "\n" << printed;
        const std::string missing = firstMissingLine(c.expected, printed);
        EXPECT_EQ(missing, "") << c.command << "\nprinted:\n" << printed;
    }

    // Waits for each line to appear in what the engine printed since `from`.
    void expectEngineLines(const std::vector<std::string>& lines, const EngineMark& from) {
        for (const std::string& pattern : lines) {
            const auto deadline = std::chrono::steady_clock::now() + kEngineLineLimit;
            bool seen = false;
            while (!seen && std::chrono::steady_clock::now() < deadline) {
                seen = firstMissingLine({pattern}, child->out().substr(from.out)).empty() ||
                       firstMissingLine({pattern}, child->err().substr(from.err)).empty();
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_TRUE(seen) << "the engine never printed: " << pattern << "\n" << child->out() << child->err();
        }
    }

    EngineMark mark() const { return {child->out().size(), child->err().size()}; }

    // A wait waits for what the command before it does (for what it sends
    // itself when it comes first): what it looks for must not hold before
    // that command, or the wait returns on the state that stood before.
    void expectNotAnsweredYet(const ExampleCommand& wait, const ExampleCommand& cause) {
        if (wait.waitsFor.empty()) return;
        EXPECT_FALSE(engineStateHolds(wait.waitsFor))
            << "the wait of\n  " << wait.command << "\nwould return at once: " << wait.waitsFor
            << " holds already before\n  " << cause.command;
    }

    EngineFixture engine;
    TempDir work;
    std::unique_ptr<ChildProcess> child;
};

TEST_F(ReadmeExamples, RunAsWrittenAgainstAFreshEngine) {
    const std::vector<ExampleBlock> blocks =
        readExampleBlocks(readFile(std::string(VOCARI_SOURCE_DIR) + "/README.md"));
    size_t commands = 0;
    for (const ExampleBlock& b : blocks) commands += b.commands.size();
    ASSERT_GT(commands, 0u) << "no examples found in the README";

    child = engine.startListening();
    ASSERT_TRUE(child);
    // The lines the first commands bring may come before them: the engine
    // looks for the AI runtime at its first client or its first level tick,
    // whichever comes first.
    EngineMark since;
    bool firstCommands = true;
    for (const ExampleBlock& block : blocks) {
        if (block.commands.empty()) {
            expectEngineLines(block.engineLines, since);
            continue;
        }
        if (!firstCommands) since = mark();
        firstCommands = false;
        const std::vector<ExampleCommand>& commands = block.commands;
        for (size_t k = 0; k < commands.size(); ++k) {
            if (k == 0) expectNotAnsweredYet(commands[k], commands[k]);
            if (k + 1 < commands.size()) expectNotAnsweredYet(commands[k + 1], commands[k]);
            ASSERT_NO_FATAL_FAILURE(run(commands[k]));
        }
    }
    child->signal(SIGINT);
    EXPECT_TRUE(child->wait(std::chrono::seconds(30)));
}

TEST(ReadmeExampleBlocks, CommandsEngineLinesAndWildcardsAreReadAsTheReaderSeesThem) {
    const std::string markdown =
        "Prose.\n\n"
        "    $ first --x\n    one ... line\n    $ second\n\n"
        "The engine prints, then:\n\n    [engine] ready ...\n\n"
        "An example that is not run:\n\n    ./dev run\n";
    const std::vector<ExampleBlock> blocks = readExampleBlocks(markdown);
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(blocks[0].commands.size(), 2u);
    EXPECT_EQ(blocks[0].commands[0].command, "first --x");
    EXPECT_EQ(blocks[0].commands[0].expected, std::vector<std::string>{"one ... line"});
    EXPECT_TRUE(blocks[0].commands[1].expected.empty());
    EXPECT_EQ(blocks[1].engineLines, std::vector<std::string>{"[engine] ready ..."});

    const struct {
        const char* pattern;
        const char* line;
        bool matches;
    } cases[] = {
        {"exact", "exact", true},       {"exact", "exact plus", false},  {"a...z", "abcz", true},
        {"a...z", "az", true},          {"a...z", "abc", false},         {"...mid...", "x mid y", true},
        {"...", "", true},              {"a...b...c", "acb", false},     {"ab...ba", "aba", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lineMatches(c.pattern, c.line), c.matches) << c.pattern << " / " << c.line;

    const struct {
        const char* command;
        const char* waitsFor;
    } waits[] = {
        {"tools/wire --wait 60 --show levels --until '\"persona_live\":[0]' > levels.txt", "\"persona_live\":[0]"},
        {"tools/wire --wait 5 --until apps_assign_result '{\"type\":\"apps_assign\"}'", "apps_assign_result"},
        {"tools/wire '{\"type\":\"capabilities\"}'", ""},
        {"until tools/wire --until '\"scanning\":false' '{}' > p.json; do sleep 1; done", ""},
    };
    for (const auto& w : waits) EXPECT_EQ(untilText(w.command), w.waitsFor) << w.command;

    EXPECT_EQ(firstMissingLine({"a", "c"}, "a\nb\nc\n"), "");
    EXPECT_EQ(firstMissingLine({"c", "a"}, "a\nb\nc\n"), "a");
    EXPECT_EQ(firstMissingLine({"...", "x"}, ""), "x");
}

}  // namespace

}  // namespace readme_examples_test
