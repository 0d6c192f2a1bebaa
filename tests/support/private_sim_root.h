#pragma once
// A test program that links this gets a fresh sim root of its own for the
// whole run (ctest starts each test case as its own process), so engines it
// starts never meet the user's simulated machine or another test's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/sim/sim_machine.h"
#include "tests/support/temp_dir.h"

class PrivateSimRoot : public testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("VOCARI_SIM_ROOT")) return;  // a test program that chose its own
        dir = std::make_unique<TempDir>();
        setenv("VOCARI_SIM_ROOT", dir->path().c_str(), 1);
    }
    void TearDown() override {
        if (!dir) return;
        // The machine's watcher thread reads the root until it is stopped;
        // left running, it would find its folder gone under it.
        SimMachine::forgetCurrent();
        unsetenv("VOCARI_SIM_ROOT");
        dir.reset();
    }

private:
    std::unique_ptr<TempDir> dir;
};
