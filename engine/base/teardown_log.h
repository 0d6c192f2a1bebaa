#pragma once
// The timed shut-down log: one line when the teardown begins and one per
// completed step, with the time since the beginning and since the previous
// step. main owns the one instance; the engine and the server log their steps.
// Steps before the beginning are dropped, so destructors stay quiet outside an
// ordered shut-down.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Monotonic nanoseconds from the performance counter; never 0.
int64_t steadyNowNs();

class TeardownLog {
public:
    using Sink = void (*)(void* context, const std::string& line);

    TeardownLog() = default;
    TeardownLog(const TeardownLog&) = delete;
    TeardownLog& operator=(const TeardownLog&) = delete;

    void begin(const char* reason);
    void step(const char* name);
    static std::string formatStep(const char* name, double msSinceBegin, double msSinceLast);
    void emit(const std::string& line);

    Sink sink = nullptr;
    void* sinkContext = nullptr;

private:
    std::mutex mutex;
    std::atomic<int64_t> beginNs{0};
    std::atomic<int64_t> lastNs{0};
};
