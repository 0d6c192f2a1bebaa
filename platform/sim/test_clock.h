#pragma once
// A manual performance counter for tests of timing: while a test has it
// installed, every clock and timed wait of this process (QueryPerformanceCounter,
// GetTickCount64, Sleep, wait time-outs, waitable timers, endpoint sample clocks,
// the virtual driver's clock) stands still until the test advances it.
//
// Contract:
// - install() before the code under test starts its threads; uninstall() after
//   they have ended. Without it every clock is CLOCK_MONOTONIC, as always.
// - now() is one lock-free atomic read, so real-time threads may call it.
// - advance(by) moves the counter to each due time of a waiting thread in turn,
//   earliest first. At each step it returns only once the work the step set
//   off has settled: every thread whose wait ended (by the due time, or by a
//   signal another woken thread gave) has come back to a wait on this clock
//   or ended. So after advance() a timer has fired, an endpoint has played
//   its periods, and whoever waited on those has had its turn.
//   A thread that was already running when advance() began is not waited
//   for; a test that races such a thread waits for it on the counters the
//   code keeps (passes made, callbacks called).
// - nextDue() and timedWaits() tell a test that threads have begun their timed
//   waits (and when the first ends), so that it can advance exactly up to a
//   due time or past it without racing the start of a wait.
// - One thread advances; it must hold no lock a woken thread needs.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace TestClock {

// Starts the manual counter at the current real counter value, so that due
// times written before stay meaningful.
void install();
void uninstall();
bool installed() noexcept;
// The manual counter, in performance-counter ticks (100 ns).
int64_t now() noexcept;
void advance(int64_t ticks);
void advanceMs(int64_t milliseconds);
// The earliest due time of the threads now in a timed wait on the manual
// counter (leaving out waits a signal has ended but whose thread has not yet
// returned).
std::optional<int64_t> nextDue();
// How many threads are in such a timed wait.
size_t timedWaits();
// Whether that thread is in such a timed wait. A test that advances in steps
// until a thread has done something waits for it to be back in its wait
// before each step: a step taken while it runs is not waited for.
bool inTimedWait(std::thread::id thread);
// Sleep's wait while installed: until the manual counter reaches dueQpc.
void sleepUntil(int64_t dueQpc);

}  // namespace TestClock

// The condition variable of every place in the simulated machine that waits
// for time as well as for its own state. Its waits end at a due time on
// whichever counter runs, so the same code serves real time and the test clock.
// Wait loops take a ticket (with the lock held) before they look at their state:
//     for (;;) { auto t = cond.ticket(); if (ready()) break; cond.wait(lock, t, due); }
class ClockCondition {
public:
    static constexpr int64_t kNoDue = INT64_MAX;

    uint64_t ticket() const noexcept;
    // Returns when notified, at dueQpc, or spuriously; the caller looks again.
    void wait(std::unique_lock<std::mutex>& lock, uint64_t ticket, int64_t dueQpc = kNoDue);
    // After a change of the state the waiters look at, with or without their lock.
    void notifyAll();

private:
    std::condition_variable cv;
};
