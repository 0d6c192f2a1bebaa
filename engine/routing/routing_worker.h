#pragma once
// The routing worker: one thread that runs the tasks of per-app routing one at
// a time, in the order posted. Callers wait at most 5 seconds for a task to
// start; a task they gave up on never runs, and one that started is waited
// for to its end, so no answer says a task did not run when it did. The
// queue never holds more than 65 tasks: past that the oldest waiting one goes.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/handles.h"

class RoutingWorker {
public:
    using Task = std::function<void()>;
    static constexpr size_t kMaxWaiting = 64;
    static constexpr uint32_t kAnswerWaitMs = 5000;

    RoutingWorker();
    ~RoutingWorker();
    RoutingWorker(const RoutingWorker&) = delete;
    RoutingWorker& operator=(const RoutingWorker&) = delete;

    // threadStart runs first on the new thread, threadEnd last (after the loop).
    void start(Task threadStart, Task threadEnd);
    // Tasks still queued are never run. Not from the worker thread itself.
    void stop();
    bool running() const { return workerRunning.load(); }

    // Never checks whether the worker runs: a task posted after stop stays queued unrun.
    void post(Task task);
    std::string runOnWorker(std::function<std::string()> task, const std::string& timeoutReply);
    bool runOnWorkerBool(std::function<bool()> task, bool fallback);
    size_t queued() const;

private:
    void loop(const Task& threadStart, const Task& threadEnd);

    std::atomic<bool> workerRunning{false};
    std::thread workerThread;
    mutable std::mutex queueMutex;
    // Wakes the worker for a new task or for stopping; an auto-reset event, so
    // a wake given before the worker waits is not lost. The wait goes through
    // the platform, which lets a test's clock know the worker is idle.
    HANDLE queueEvent = nullptr;
    std::deque<Task> taskQueue;
};
