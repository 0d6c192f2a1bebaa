#pragma once
// Puts a socket that keeps every write as a record of its own in place of
// standard output, unbuffered as the engine's is, so an in-process test sees
// exactly how the console lines printed by several threads were cut into writes.
#include <string>
#include <thread>
#include <vector>

class ConsoleWrites {
public:
    ConsoleWrites();
    // Puts standard output back if finish() has not.
    ~ConsoleWrites();
    ConsoleWrites(const ConsoleWrites&) = delete;
    ConsoleWrites& operator=(const ConsoleWrites&) = delete;

    // Puts standard output back and returns the bytes of each write, in order.
    std::vector<std::string> finish();

private:
    void restore();

    int savedOut = -1;
    int readEnd = -1;
    std::thread reader;
    std::vector<std::string> writes;  // the reader's until it is joined
};
