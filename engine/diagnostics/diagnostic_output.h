#pragma once
// Where diagnostics lines go: standard output or error, each line with its
// line end in one write so lines of other threads never split it. A test may
// route them to a sink of its own instead.
#include <functional>
#include <string>

struct DiagnosticOutput {
    // Empty: the standard streams.
    std::function<void(bool toErr, const std::string& line)> sink;

    void out(const std::string& line) const { write(false, line); }
    void err(const std::string& line) const { write(true, line); }
    void write(bool toErr, const std::string& line) const;
};
