#pragma once
// The test's side of the fixture plugins' gates: while one is alive, every
// fixture plugin made in a child started from then on waits at its child's
// gate until the test opens it, and says so by a file; a hanging one says
// when it hangs. So the test, not the machine, decides when each child's
// load goes on (tests/plugins/fixtures/fixture_plugin.cc holds the other side).
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

class FixtureGates {
public:
    // Children inherit the folder's name from the environment: made while no
    // other thread starts a child.
    FixtureGates() { setenv("VOCARI_FIXTURE_GATES", folder.path().c_str(), 1); }
    ~FixtureGates() { unsetenv("VOCARI_FIXTURE_GATES"); }
    FixtureGates(const FixtureGates&) = delete;
    FixtureGates& operator=(const FixtureGates&) = delete;

    // A plugin of the child has reached the gate (open or not).
    bool reached(pid_t child) const { return exists(child, ".waiting"); }
    bool opened(pid_t child) const { return exists(child, ".open"); }
    // A plugin of the child has begun to hang.
    bool hung(pid_t child) const { return exists(child, ".hung"); }
    // The child's load goes on, its start taking `startMs` more.
    void open(pid_t child, int startMs) const {
        const std::string gate = name(child, ".open");
        {
            std::ofstream text(gate + ".part");
            text << startMs;
        }
        // Whole or not at all: the child reads the number once it sees the file.
        std::rename((gate + ".part").c_str(), gate.c_str());
    }

private:
    std::string name(pid_t child, const char* suffix) const {
        return folder.file(std::to_string(child) + suffix);
    }
    bool exists(pid_t child, const char* suffix) const {
        std::error_code error;
        return std::filesystem::exists(name(child, suffix), error);
    }

    TempDir folder;
};
