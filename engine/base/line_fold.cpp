/*
 * Folds repeats of one line under a mutex: note prints or counts, due flushes the count, and both
 * flush through takeHeld, which restarts the interval.
 */
#include "engine/base/line_fold.h"

#include <utility>

LineFold::LineFold(std::string line) : line(std::move(line)) {}

std::string LineFold::note(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool quiet = !printed || nowMs - printedMs >= kIntervalMs;
    if (quiet && held == 0) {
        printed = true;
        printedMs = nowMs;
        return line;
    }
    // This occurrence is counted before the flush, so with 4 held a quiet note reports 5 times.
    ++held;
    return quiet ? takeHeld(nowMs) : std::string();
}

std::string LineFold::due(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex);
    if (held == 0 || nowMs - printedMs < kIntervalMs) return {};
    return takeHeld(nowMs);
}

// Callers already hold the mutex, which is not recursive.
std::string LineFold::takeHeld(int64_t nowMs) {
    std::string text = line + " (" + std::to_string(held) + (held == 1 ? " time" : " times") +
                       " since the last such line)";
    held = 0;
    printedMs = nowMs;
    return text;
}
