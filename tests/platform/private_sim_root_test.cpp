// The test programs' own machine: a caller who chose a simulated machine and
// folders for the engine still gets tests that run on machines of their own.
#include "tests/support/private_sim_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/sim/sim_root.h"
#include "tests/support/temp_dir.h"

namespace private_sim_root_test {

namespace {

// The folders that SetUp must replace with existing ones. kNamed adds the lasso store, which SetUp
// must unset instead.
constexpr const char* kFolders[] = {"VOCARI_SIM_ROOT", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"};
constexpr const char* kNamed[] = {"VOCARI_SIM_ROOT", "HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "VOCARI_LASSO_STORE"};

// Keeps an unset variable apart from an empty one, and copies the text because a later setenv can
// invalidate the pointer from getenv.
std::optional<std::string> valueOf(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Puts back what this program's environment held before the test.
struct KeptEnvironment {
    std::optional<std::string> values[std::size(kNamed)];
    KeptEnvironment() {
        for (size_t i = 0; i < std::size(kNamed); ++i) values[i] = valueOf(kNamed[i]);
    }
    // Runs even when a failed ASSERT leaves the test early. The object is declared first in the
    // test and so destroyed last, after the other locals have cleaned up.
    ~KeptEnvironment() {
        for (size_t i = 0; i < std::size(kNamed); ++i) {
            if (values[i]) setenv(kNamed[i], values[i]->c_str(), 1);
            else unsetenv(kNamed[i]);
        }
    }
};

}  // namespace

TEST(PrivateSimRoot, TheProgramGetsItsOwnMachineAndUserFoldersWhateverTheCallerNamed) {
    KeptEnvironment kept;
    TempDir caller;
    // Each variable gets a path under the caller's folder, so a value that still begins with that
    // folder was not replaced.
    for (const char* name : kNamed) setenv(name, caller.file(name).c_str(), 1);

    PrivateSimRoot environment;
    environment.SetUp();
    for (const char* name : kFolders) {
        SCOPED_TRACE(name);
        const std::optional<std::string> folder = valueOf(name);
        ASSERT_TRUE(folder);
        // Searching backwards from position 0 can match only at the start, so npos means the
        // folder lies outside the caller's.
        EXPECT_EQ(folder->rfind(caller.path(), 0), std::string::npos) << *folder;
        EXPECT_TRUE(std::filesystem::is_directory(*folder));
    }
    EXPECT_EQ(simRoot(), *valueOf("VOCARI_SIM_ROOT"));
    EXPECT_EQ(std::filesystem::status(*valueOf("XDG_RUNTIME_DIR")).permissions(), std::filesystem::perms::owner_all);
    EXPECT_FALSE(valueOf("VOCARI_LASSO_STORE")) << "the lasso store is found in the test's own data folder";

    environment.TearDown();
    // TearDown must bring back all five values, including the lasso store that SetUp had removed.
    for (const char* name : kNamed) EXPECT_EQ(valueOf(name), caller.file(name)) << name;
}

}  // namespace private_sim_root_test
