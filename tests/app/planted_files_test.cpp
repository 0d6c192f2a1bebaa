// Whatever stands at the name of a file a program opens by itself (a link to
// a user's file, a pipe, a folder, a link to an endless device) is neither
// written through nor waited on: the user's file stays as it was, the program
// does its work or answers its client, and a Ctrl+C still ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/engine_fixture.h"
#include "tests/support/read_file.h"
#include "tests/support/ws_test_client.h"

namespace planted_files_test {

namespace {

const std::string kUsersWords = "the user's own words\n";

// The folders of one run: the simulated machine, HOME and TEMP, and beside
// them a user's file that a link may name.
struct RunFolders {
    TempDir dir;
    RunFolders() { std::filesystem::create_directory(dir.file("tmp")); }
    std::string usersFile() const { return dir.file("notes.txt"); }
    EnvironmentValues env() const {
        return {{"VOCARI_SIM_ROOT", dir.file("sim")}, {"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()},
                {"TEMP", dir.file("tmp")}};
    }
};

// What a program made of its run: whether it did its work (or answered a
// client) and whether it ended, by itself or on Ctrl+C.
struct Outcome {
    bool answered = false;
    bool ended = false;
    std::string output;
};

// Generous for a start on a loaded machine; a program that waits for good
// is ended after it, and the row fails.
constexpr auto kPatience = std::chrono::seconds(20);

Outcome engineAnswersAClient(const RunFolders& folders) {
    Outcome outcome;
    ChildProcess engine({builtProgram("vocari-engine")}, folders.env());
    if (engine.waitForOutput(kEngineListening, kPatience)) {
        WsTestClient client;
        outcome.answered = client.open() && !client.readText(int(std::chrono::milliseconds(kPatience).count())).empty();
    }
    engine.signal(SIGINT);
    outcome.ended = engine.wait(kPatience) && engine.exitCode() == 0;
    outcome.output = engine.out() + engine.err();
    return outcome;
}

Outcome setupToolInstalls(const RunFolders& folders) {
    Outcome outcome;
    ChildProcess setup({builtProgram("vocari-driversetup"), "--install"}, folders.env());
    outcome.ended = setup.wait(kPatience);
    outcome.answered = outcome.ended && setup.exitCode() == 0;
    outcome.output = setup.out() + setup.err();
    return outcome;
}

// A program and one file it opens by name, relative to the run's folder.
struct ProgramAtAPath {
    const char* path;
    Outcome (*run)(const RunFolders&);
};

const ProgramAtAPath kProgramsAtPaths[] = {
    {"tmp/vocari-driversetup.log", setupToolInstalls},
    {"sim/registry.json.tmp", engineAnswersAClient},
    {"sim/devices.json.tmp", engineAnswersAClient},
    {"sim/registry.json", engineAnswersAClient},
    {"sim/slept_ms", engineAnswersAClient},
    {"sim/calls.log", engineAnswersAClient},
};

void linkTo(const std::string& target, const std::string& at) { std::filesystem::create_symlink(target, at); }

const struct {
    const char* what;
    void (*plant)(const std::string& at, const std::string& usersFile);
} kPlanted[] = {
    {"a link to a user's file", [](const std::string& at, const std::string& usersFile) { linkTo(usersFile, at); }},
    {"a pipe", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
    {"a folder", [](const std::string& at, const std::string&) { std::filesystem::create_directory(at); }},
    {"a link to /dev/zero", [](const std::string& at, const std::string&) { linkTo("/dev/zero", at); }},
};

}  // namespace

TEST(PlantedFiles, NothingAtAProgramsFileIsWrittenThroughOrWaitedOn) {
    for (const ProgramAtAPath& row : kProgramsAtPaths) {
        for (const auto& planted : kPlanted) {
            SCOPED_TRACE(std::string(planted.what) + " at " + row.path);
            RunFolders folders;
            std::ofstream(folders.usersFile()) << kUsersWords;
            const std::string at = folders.dir.file(row.path);
            std::filesystem::create_directories(std::filesystem::path(at).parent_path());
            planted.plant(at, folders.usersFile());

            const Outcome outcome = row.run(folders);
            EXPECT_TRUE(outcome.answered) << outcome.output;
            EXPECT_TRUE(outcome.ended) << outcome.output;
            EXPECT_EQ(readFile(folders.usersFile()), kUsersWords);
        }
    }
}

}  // namespace planted_files_test
