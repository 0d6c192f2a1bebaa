#pragma once
// Frees a call that opens a pipe and waits there for a writer: after a grace
// time the unblocker opens the pipe's writing end once, so a test of "never
// blocks" fails with a finding rather than hanging. The grace time is far
// beyond what an open that does not wait takes, so a slow machine never
// trips it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class FifoUnblocker {
public:
    explicit FifoUnblocker(std::string fifoPath, std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Ends the wait; the unblocker does nothing once the call returned.
    ~FifoUnblocker();
    FifoUnblocker(const FifoUnblocker&) = delete;
    FifoUnblocker& operator=(const FifoUnblocker&) = delete;

    // True when the call under test had to be freed: it blocked.
    bool hadToUnblock();

private:
    std::string path;
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    bool unblocked = false;
    std::thread watcher;
};
