/*
 * Runs posted tasks one at a time, in order, on a single thread that the first accepted post
 * starts. The mutex guards the queue and the stopping flag, and tasks run with it released, so a
 * task may itself post.
 */
#include "engine/server/reply_worker.h"

#include <exception>

#include "platform/win/com.h"
#include "platform/win/thread_start.h"

bool ReplyWorker::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || queue.size() >= kReplyQueueLimit) return false;
    if (!thread.joinable()) thread = startThread(replyWorkerLoop, std::ref(*this));
    queue.push_back(std::move(task));
    wake.notify_one();
    return true;
}

void replyWorkerLoop(ReplyWorker& worker) {
    const bool comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(worker.mutex);
            worker.wake.wait(lock, [&] { return worker.stopping || !worker.queue.empty(); });
            // Reached empty only when stopping, so tasks queued before the stop still run.
            if (worker.queue.empty()) break;
            task = std::move(worker.queue.front());
            worker.queue.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A failed reply is simply not sent; the next task still runs.
        }
    }
    if (comReady) CoUninitialize();
}

void stopReplyWorker(ReplyWorker& worker) {
    {
        std::lock_guard<std::mutex> lock(worker.mutex);
        worker.stopping = true;
    }
    worker.wake.notify_all();
    // A thread cannot join itself, so a stop called from within a task skips the join.
    if (worker.thread.joinable() && worker.thread.get_id() != std::this_thread::get_id()) worker.thread.join();
}
