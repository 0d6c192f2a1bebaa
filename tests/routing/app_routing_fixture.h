#pragma once
// What the per-app routing tests share: the lasso store in the test's own
// folder, a machine with no processes and no audio sessions, and the routing
// they drive, stopped before the machine is let go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/routing/app_routing.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/temp_dir.h"

class AppRoutingFixture : public ::testing::Test {
protected:
    void SetUp() override {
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
    }
    // Further sections of the machine a test goes without.
    virtual void clearMore(nlohmann::json&) {}
    void start() {
        std::string why;
        ASSERT_TRUE(routing.start(why)) << why;
    }

    TempDir dir;
    AppRouting routing;
};
