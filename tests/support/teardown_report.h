#pragma once
// How long an engine's teardown took, as the engine itself reports it: its
// last teardown line ("teardown engine: driver handle closed: +<ms> ms")
// counts from the teardown's start. A test that Ctrl+C ends the engine in
// time judges this, not the wall clock up to the process's exit, which on a
// loaded machine also holds the kernel's own release of what the process had.
#include <cstdlib>
#include <string>

// -1 when the console holds no such line.
inline double reportedTeardownMs(const std::string& console) {
    const std::string last = "[vocari-engine] teardown engine: driver handle closed: +";
    const size_t at = console.rfind(last);
    if (at == std::string::npos) return -1;
    return std::strtod(console.c_str() + at + last.size(), nullptr);
}
