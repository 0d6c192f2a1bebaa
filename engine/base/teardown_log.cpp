/*
 * Times the stages of a shutdown and emits one line for each. begin fixes the start once; step
 * measures from that start and from the previous step, and is silent before begin. Lines go to the
 * sink if one is set, else to the console.
 */
#include "engine/base/teardown_log.h"

#include <cstdio>

#include "engine/base/console_line.h"
#include "platform/win/clock.h"

int64_t steadyNowNs() {
    LARGE_INTEGER counter{}, frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    // Splitting off whole seconds keeps the multiplication by a billion in range: at 10 MHz,
    // 25,000,000 ticks give 2 s and 5,000,000 left over, so 2,500,000,000 ns.
    const int64_t whole = counter.QuadPart / frequency.QuadPart;
    const int64_t rest = counter.QuadPart % frequency.QuadPart;
    const int64_t ns = whole * 1'000'000'000 + rest * 1'000'000'000 / frequency.QuadPart;
    // beginNs uses 0 for "not begun", so no reading may be 0.
    return ns == 0 ? 1 : ns;
}

void TeardownLog::begin(const char* reason) {
    const int64_t now = steadyNowNs();
    int64_t expected = 0;
    if (!beginNs.compare_exchange_strong(expected, now)) return;
    lastNs.store(now);
    emit(std::string("[vocari-engine] teardown begins: ") + (reason ? reason : "?"));
}

void TeardownLog::step(const char* name) {
    const int64_t b = beginNs.load();
    if (b == 0) return;
    const int64_t now = steadyNowNs();
    // prev is 0 if a step lands between begin's exchange and its store to lastNs; the start then
    // stands in.
    const int64_t prev = lastNs.exchange(now);
    const double sinceBegin = static_cast<double>(now - b) / 1'000'000.0;
    const double sinceLast = static_cast<double>(now - (prev ? prev : b)) / 1'000'000.0;
    emit(formatStep(name, sinceBegin, sinceLast));
}

std::string TeardownLog::formatStep(const char* name, double msSinceBegin, double msSinceLast) {
    char durations[64];
    std::snprintf(durations, sizeof durations, ": +%.1f ms (%.1f ms)", msSinceBegin, msSinceLast);
    return std::string("[vocari-engine] teardown ") + (name ? name : "?") + durations;
}

void TeardownLog::emit(const std::string& line) {
    // The sink runs with the mutex held, so it must not log here again.
    std::lock_guard<std::mutex> lock(mutex);
    if (sink) {
        sink(sinkContext, line);
        return;
    }
    // One write with its line end: the steps run while client sessions print
    // their departures, which must never land in the middle of a step's line.
    printOutLine(line);
}
