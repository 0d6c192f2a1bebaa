#pragma once
// A console line that something outside the program can make repeat
// thousands of times a second. The first is printed; repeats are counted, and
// the count is printed as one line once a second has passed since the last
// line, so the console shows at most one of them a second.
#include <cstdint>
#include <mutex>
#include <string>

class LineFold {
public:
    explicit LineFold(std::string line);

    // Notes one occurrence at `nowMs` (a steady clock): the text to print
    // now, or empty when it is counted instead.
    std::string note(int64_t nowMs);
    // The line that reports the counted repeats, once a second has passed
    // since the last line; empty before that or when none were counted.
    std::string due(int64_t nowMs);

private:
    std::string takeHeld(int64_t nowMs);

    static constexpr int64_t kIntervalMs = 1000;
    std::mutex mutex;
    const std::string line;
    bool printed = false;
    int64_t printedMs = 0;
    uint64_t held = 0;  // occurrences since the last line
};
