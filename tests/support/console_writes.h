#pragma once
// Puts a socket that keeps every write as a record of its own in place of
// standard output (or standard error), unbuffered, so an in-process test sees
// exactly how the console lines printed by several threads were cut into writes.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

class ConsoleWrites {
public:
    // 1 for standard output, 2 for standard error.
    explicit ConsoleWrites(int descriptor = 1);
    // Puts the stream back if finish() has not.
    ~ConsoleWrites();
    ConsoleWrites(const ConsoleWrites&) = delete;
    ConsoleWrites& operator=(const ConsoleWrites&) = delete;

    // Puts the stream back and returns the bytes of each write, in order.
    std::vector<std::string> finish();

private:
    void restore();

    const int descriptor;
    FILE* const stream;
    int savedOut = -1;
    int readEnd = -1;
    std::thread reader;
    std::vector<std::string> writes;  // the reader's until it is joined
};
