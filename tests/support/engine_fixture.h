#pragma once
// Runs the built engine with a private sim root, HOME and runtime folder.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

class EngineFixture {
public:
    std::map<std::string, std::string> env() const {
        return {{"VOCARI_SIM_ROOT", home.file("sim")}, {"HOME", home.path()}, {"XDG_RUNTIME_DIR", home.path()}};
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}, const std::string& program = "") const {
        args.insert(args.begin(), program.empty() ? builtProgram("vocari-engine") : program);
        return std::make_unique<ChildProcess>(std::move(args), env());
    }
    TempDir home;
};
