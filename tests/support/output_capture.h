#pragma once
// Captures what this process writes to standard output and standard error
// (file descriptors 1 and 2) into files while it lives, for in-process tests
// of code that prints console lines from its own threads.
#include <string>

class OutputCapture {
public:
    OutputCapture();
    // Puts the original descriptors back, and writes to them what it held
    // when the test has failed.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far.
    std::string out() const;
    std::string err() const;

private:
    std::string outPath, errPath;
    int savedOut = -1, savedErr = -1;
};

// How often `text` occurs in `haystack`.
size_t countOf(const std::string& haystack, const std::string& text);
