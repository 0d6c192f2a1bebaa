#pragma once
// Runs the built engine with a private sim root, HOME and runtime folder, and
// waits for the line it prints once its server listens.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

inline const std::string kEngineListening = "[vocari-engine] press Ctrl+C";

using EnvironmentValues = std::map<std::string, std::string>;

class EngineFixture {
public:
    // The private folders, with `extra` over them.
    EnvironmentValues env(const EnvironmentValues& extra = {}) const {
        EnvironmentValues values = {
            {"VOCARI_SIM_ROOT", home.file("sim")}, {"HOME", home.path()}, {"XDG_RUNTIME_DIR", home.path()}};
        for (const auto& [name, value] : extra) values[name] = value;
        return values;
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}, const std::string& program = "",
                                        const EnvironmentValues& extra = {}) const {
        args.insert(args.begin(), program.empty() ? builtProgram("vocari-engine") : program);
        return std::make_unique<ChildProcess>(std::move(args), env(extra));
    }
    // Started and listening, or null after a failure that shows what the engine printed.
    std::unique_ptr<ChildProcess> startListening(const EnvironmentValues& extra = {},
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10),
                                                 const std::string& program = "") const {
        auto child = start({}, program, extra);
        if (child->waitForOutput(kEngineListening, limit)) return child;
        ADD_FAILURE() << "the engine never listened\n" << child->out() << child->err();
        return nullptr;
    }
    TempDir home;
};
