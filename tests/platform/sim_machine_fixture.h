#pragma once
// A private simulated machine per test: its own sim root (VOCARI_SIM_ROOT),
// whose driver shared memory is dropped when the test ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/sim/sim_machine.h"
#include "platform/sim/virtual_driver.h"
#include "tests/support/temp_dir.h"

class SimMachineTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("VOCARI_SIM_ROOT", root.path().c_str(), 1); }
    void TearDown() override {
        SimMachine::forgetCurrent();
        releaseDriverSharedMemory();
    }
    TempDir root;
};
