#pragma once
// The server's one background thread for replies that take long to produce,
// so a client's session goes on reading at once. At most 64 tasks wait; a
// refused post is answered "busy" by the caller.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

inline constexpr size_t kReplyQueueLimit = 64;

struct ReplyWorker {
    std::thread thread;  // started by the first accepted post
    std::mutex mutex;    // guards queue and stopping
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
};

// False when the worker is stopping or 64 tasks wait; the task is then dropped unrun.
bool postReplyTask(ReplyWorker& worker, std::function<void()> task);
void replyWorkerLoop(ReplyWorker& worker);
// Runs every queued task, then ends the thread; harmless a second time.
void stopReplyWorker(ReplyWorker& worker);
