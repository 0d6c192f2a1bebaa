#pragma once
// A test program that links this gets a fresh sim root and fresh per-user
// folders of its own for the whole run (ctest starts each test case as its own
// process), so engines it starts never meet the user's simulated machine, the
// user's files or another test's, whatever the caller's environment names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "tests/support/temp_dir.h"

class PrivateSimRoot : public testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        const std::string home = dir->file("home");
        place("VOCARI_SIM_ROOT", dir->file("sim"));
        place("HOME", home);
        place("XDG_DATA_HOME", home + "/.local/share");
        place("XDG_RUNTIME_DIR", dir->file("run"));
        // A runtime folder is its user's alone, as the system makes it.
        std::filesystem::permissions(dir->file("run"), std::filesystem::perms::owner_all);
        // The user's own lasso store would be shared by every test.
        keep("VOCARI_LASSO_STORE");
        unsetenv("VOCARI_LASSO_STORE");
    }
    void TearDown() override {
        if (!dir) return;
        // The machine's watcher thread reads the root until it is stopped;
        // left running, it would find its folder gone under it.
        SimMachine::forgetCurrent();
        for (const auto& [name, value] : callers) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        callers.clear();
        dir.reset();
    }

private:
    void keep(const char* name) {
        const char* value = std::getenv(name);
        callers.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    void place(const char* name, const std::string& folder) {
        keep(name);
        std::filesystem::create_directories(folder);
        setenv(name, folder.c_str(), 1);
    }

    std::unique_ptr<TempDir> dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> callers;
};
