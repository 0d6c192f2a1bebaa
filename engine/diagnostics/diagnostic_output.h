#pragma once
// Where diagnostics lines go: standard output or error through the console
// printer, each line with its line end in one write so lines of other threads
// never split it, and escaped as every console line is, for the names a driver
// or device gives reach them. A test may route them to a sink of its own.
#include <functional>
#include <string>
#include <vector>

struct DiagnosticOutput {
    // Empty: the standard streams.
    std::function<void(bool toErr, const std::string& line)> sink;

    void out(const std::string& line) const { write(false, line); }
    void err(const std::string& line) const { write(true, line); }
    void write(bool toErr, const std::string& line) const;
    // Several lines to standard output in one write, so no other line lands
    // among them; a sink gets them as one text, joined by line ends.
    void outLines(const std::vector<std::string>& lines) const;
};
