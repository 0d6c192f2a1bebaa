#include "engine/routing/routing_worker.h"

#include <future>
#include <memory>
#include <system_error>

#include "platform/win/sync.h"

namespace {

// A task's answer and the event its waiter waits on. The wait goes through the
// platform so that it follows the machine's clock. `stage` settles once who
// decides the task's fate: the worker by starting it, or the waiter by giving
// up on it first, after which it never runs.
enum class TaskStage { Queued, Started, GivenUp };

template <typename T>
struct Answer {
    std::promise<T> promise;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<TaskStage> stage{TaskStage::Queued};
    ~Answer() {
        if (done) CloseHandle(done);
    }
    bool settle(TaskStage to) {
        TaskStage queued = TaskStage::Queued;
        return stage.compare_exchange_strong(queued, to);
    }
};

template <typename T>
T runAndWait(RoutingWorker& worker, std::function<T()> task, const T& fallback) {
    if (!worker.running()) return fallback;
    auto answer = std::make_shared<Answer<T>>();
    if (!answer->done) return fallback;
    std::future<T> future = answer->promise.get_future();
    worker.post([answer, task = std::move(task)] {
        if (!answer->settle(TaskStage::Started)) return;  // its waiter already answered that it did not run
        try {
            if (!task) throw std::bad_function_call();
            answer->promise.set_value(task());
        } catch (...) {
            answer->promise.set_exception(std::current_exception());
        }
        SetEvent(answer->done);
    });
    if (WaitForSingleObject(answer->done, RoutingWorker::kAnswerWaitMs) != WAIT_OBJECT_0) {
        if (answer->settle(TaskStage::GivenUp)) return fallback;
        // It started in time: its answer is what it did, however long that takes.
        WaitForSingleObject(answer->done, INFINITE);
    }
    try {
        return future.get();
    } catch (...) {
        return fallback;
    }
}

}  // namespace

RoutingWorker::RoutingWorker() : queueEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

RoutingWorker::~RoutingWorker() {
    stop();
    if (queueEvent) CloseHandle(queueEvent);
}

void RoutingWorker::start(Task threadStart, Task threadEnd) {
    if (workerThread.joinable()) return;
    workerRunning.store(true);
    workerThread = std::thread([this, threadStart = std::move(threadStart), threadEnd = std::move(threadEnd)] {
        loop(threadStart, threadEnd);
    });
}

void RoutingWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!workerRunning.exchange(false)) return;
    }
    SetEvent(queueEvent);
    if (workerThread.joinable()) {
        if (workerThread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        workerThread.join();
    }
    workerThread = std::thread();
}

void RoutingWorker::post(Task task) {
    Task dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (taskQueue.size() > kMaxWaiting) {
            dropped = std::move(taskQueue.front());
            taskQueue.pop_front();
        }
        taskQueue.push_back(std::move(task));
    }
    SetEvent(queueEvent);
    // `dropped` is destroyed here, unrun and outside the lock; its waiter times out.
}

std::string RoutingWorker::runOnWorker(std::function<std::string()> task, const std::string& timeoutReply) {
    return runAndWait<std::string>(*this, std::move(task), timeoutReply);
}

bool RoutingWorker::runOnWorkerBool(std::function<bool()> task, bool fallback) {
    return runAndWait<bool>(*this, std::move(task), fallback);
}

size_t RoutingWorker::queued() const {
    std::lock_guard<std::mutex> lock(queueMutex);
    return taskQueue.size();
}

void RoutingWorker::loop(const Task& threadStart, const Task& threadEnd) {
    if (threadStart) threadStart();
    for (;;) {
        Task task;
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (!workerRunning.load()) break;  // tasks still queued are never run
            if (!taskQueue.empty()) {
                task = std::move(taskQueue.front());
                taskQueue.pop_front();
                taken = true;
            }
        }
        if (!taken) {
            WaitForSingleObject(queueEvent, INFINITE);
            continue;
        }
        try {
            if (!task) throw std::bad_function_call();
            task();
        } catch (...) {
            // A failed task is its waiter's business (the time-out reply); the worker goes on.
        }
    }
    if (threadEnd) threadEnd();
}
