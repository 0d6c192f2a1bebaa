#pragma once
// Helpers of tests that run this process on the manual performance counter
// (platform/sim/test_clock.h). Real-time waits here only bound how long a
// test waits for another thread to get somewhere; what is judged is counted.
#include <cstdint>

#include "platform/sim/test_clock.h"
#include "platform/win/clock.h"
#include "tests/support/wait_for.h"

constexpr int64_t kTicksPerMs = kQpcFrequency / 1000;

// Installs the manual counter for the scope's life.
class ManualClock {
public:
    ManualClock() { TestClock::install(); }
    ~ManualClock() { TestClock::uninstall(); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
};

// True once a thread is in a timed wait that ends first at dueQpc, so that
// the test can move the clock up to it without racing the start of the wait.
inline bool waitsUntil(int64_t dueQpc) {
    return waitFor([&] { return TestClock::nextDue() == dueQpc; });
}
