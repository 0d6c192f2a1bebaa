#pragma once
// The folder that holds all state several processes share on the simulated
// machine: $VOCARI_SIM_ROOT, else vocari-sim under $XDG_RUNTIME_DIR, else
// /tmp/vocari-sim-<uid>. Created on first use, for its user alone; a root
// another user owns or others may write in ends the program with a line.
#include <string>

// The sim root, without a trailing separator.
std::string simRoot();
// The folder the sim root names now, neither made nor checked: for asking
// whether the root has moved without bringing a removed one back.
std::string simRootName();
// A path inside the sim root.
std::string simPath(const std::string& relative);
