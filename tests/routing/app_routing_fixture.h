#pragma once
// What the per-app routing tests share: a simulated machine of the test's
// own with no processes and no audio sessions, the lasso store in the test's
// own folder, and the routing they drive, stopped before the machine is let go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/routing/app_routing.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/temp_dir.h"

class AppRoutingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Files a test writes into its machine (drives, packages, recorded
        // settings) must not reach the next test run in the same process.
        if (const char* root = std::getenv("VOCARI_SIM_ROOT")) outerRoot = root;
        setenv("VOCARI_SIM_ROOT", dir.file("sim").c_str(), 1);
        setenv("VOCARI_LASSO_STORE", dir.file("lasso.json").c_str(), 1);
        updateMachineJson([this](nlohmann::json& m) {
            m["processes"] = nlohmann::json::array();
            m.erase("audioSessions");
            clearMore(m);
        });
        SimMachine::syncCurrent();
    }
    void TearDown() override {
        routing.stop();
        unsetenv("VOCARI_LASSO_STORE");
        SimMachine::forgetCurrent();
        if (outerRoot) setenv("VOCARI_SIM_ROOT", outerRoot->c_str(), 1);
        else unsetenv("VOCARI_SIM_ROOT");
    }
    // Further sections of the machine a test goes without.
    virtual void clearMore(nlohmann::json&) {}
    void start() {
        std::string why;
        ASSERT_TRUE(routing.start(why)) << why;
    }

    TempDir dir;
    std::optional<std::string> outerRoot;
    AppRouting routing;
};
