#pragma once
// Keeps model runs and model teardown apart: any number of runs share the gate,
// a teardown takes it alone for a bounded time. Writers win: once a teardown
// waits, new runs wait behind it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class RunGate {
public:
    void enterShared();
    void leaveShared();
    // Waits until `deadline` for the gate alone; false (and the gate as it was) when time ran out.
    bool tryExclusiveUntil(std::chrono::steady_clock::time_point deadline);
    void leaveExclusive();
    // True while a teardown holds the gate or waits for it, so new runs wait.
    bool teardownWaiting();

private:
    std::mutex mutex;
    uint32_t readers = 0;
    bool writer = false;
    std::condition_variable writerCleared;  // shared holders and writers wait here
    std::condition_variable readersLeft;    // the writer waits here
};

// Holds this thread has taken on any gate and not given back.
uint32_t& threadRunHolds();
