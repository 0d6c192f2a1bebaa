// What the AI runtime may leave behind once an engine has loaded it: no file
// of its own under the temporary folder or the user's home, and no thread
// that runs on a processor the engine was not given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/persona/ai_test_runtime.h"
#include "tests/support/build_machine_variables.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace ai_runtime_confinement_test {

namespace {

// The probe builds the shared model pool (the runtime's environment and a
// warmed-up content encoder) as a user's engine would, in `tmp` and `home`.
std::string buildPool(const std::vector<std::string>& prefix, const std::string& tmp, const std::string& home,
                      const std::vector<std::string>& steps = {}) {
    TestRuntimeFolder runtime;
    std::map<std::string, std::string> env = {
        {"TMPDIR", tmp}, {"HOME", home}, {"XDG_CACHE_HOME", "\x01unset"}, {"VOCARI_ORT_INTRAOP", "\x01unset"}};
    withoutBuildMachineVariables(env);
    std::vector<std::string> args = prefix;
    for (const std::string& arg :
         {builtProgram("vocari-ai-probe"), std::string("pool"), testModel("content.onnx"), testModel("mel_basis.bin")})
        args.push_back(arg);
    args.insert(args.end(), steps.begin(), steps.end());
    ChildProcess probe(args, env);
    EXPECT_TRUE(probe.wait(std::chrono::seconds(60)));
    EXPECT_EQ(probe.exitCode(), 0) << probe.out() << probe.err();
    EXPECT_NE(probe.out().find("pool built\n"), std::string::npos) << probe.out() << probe.err();
    return probe.out();
}

std::string entriesUnder(const std::string& folder) {
    std::string found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) found += entry.path().string() + "\n";
    return found;
}

// The first processor this test may run on, as taskset names it.
std::string firstAllowedProcessor() {
    std::ifstream status("/proc/self/status");
    const std::string key = "Cpus_allowed_list:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) {
            const std::string list = line.substr(line.find_first_not_of(" \t", key.size()));
            return list.substr(0, list.find_first_of(",-"));
        }
    return "0";
}

}  // namespace

TEST(AiRuntimeConfinement, ARuntimeOnAUsersMachineWritesNothingUnderTempOrHome) {
    TempDir tmp, home;
    buildPool({}, tmp.path(), home.path());
    EXPECT_EQ(entriesUnder(tmp.path()), "");
    EXPECT_EQ(entriesUnder(home.path()), "");
}

TEST(AiRuntimeConfinement, TheRuntimesThreadsRunOnlyOnTheProcessorsTheEngineWasGiven) {
    TempDir tmp, home;
    const std::string out =
        buildPool({"/usr/bin/taskset", "-c", firstAllowedProcessor()}, tmp.path(), home.path(), {"threads"});
    EXPECT_NE(out.find(" outside 0\n"), std::string::npos) << out;
}

}  // namespace ai_runtime_confinement_test
