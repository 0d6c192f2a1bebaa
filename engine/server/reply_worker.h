#pragma once
// The server's one background thread for replies that take long to produce,
// so a client's session goes on reading at once. At most 64 tasks wait; a
// refused post is answered "busy" by the caller.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/server/deferred_value.h"

inline constexpr size_t kReplyQueueLimit = 64;

class ReplyWorker;

// Queues `task(values...)`: a plain function and values that own what they
// hold (deferred_value.h), so nothing a task is given can reach a request
// gone by the time it runs; anything else does not compile. False when the
// worker is stopping or 64 tasks wait; the task is then dropped unrun.
template <class Task, class... Values>
bool postReplyTask(ReplyWorker& worker, Task task, Values... values);
void replyWorkerLoop(ReplyWorker& worker);
// Runs every queued task, then ends the thread; harmless a second time.
void stopReplyWorker(ReplyWorker& worker);

class ReplyWorker {
private:
    template <class Task, class... Values>
    friend bool postReplyTask(ReplyWorker& worker, Task task, Values... values);
    friend void replyWorkerLoop(ReplyWorker& worker);
    friend void stopReplyWorker(ReplyWorker& worker);

    bool post(std::function<void()> task);

    std::thread thread;  // started by the first accepted post
    std::mutex mutex;    // guards queue and stopping
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
};

template <class Task, class... Values>
bool postReplyTask(ReplyWorker& worker, Task task, Values... values) {
    static_assert(DeferredFunction<Task, void, Values...>,
                  "deferred work is a plain function of the values it is given, never a closure: "
                  "a capture could reach a request that is gone");
    static_assert((DeferredValue<Values> && ...),
                  "deferred work is given only values that own what they hold, "
                  "never a reference or pointer that could reach a request");
    void (*run)(const Values&...) = task;
    return worker.post([run, ... kept = std::move(values)] { run(kept...); });
}
