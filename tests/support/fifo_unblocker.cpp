/*
 * A watcher thread sleeps until the owner sets finished or the grace time runs out, and only in
 * the second case opens the fifo.
 */
#include "tests/support/fifo_unblocker.h"

#include <fcntl.h>
#include <unistd.h>

FifoUnblocker::FifoUnblocker(std::string fifoPath, std::chrono::milliseconds grace) : path(std::move(fifoPath)) {
    watcher = std::thread([this, grace] {
        std::unique_lock<std::mutex> lock(mutex);
        if (wake.wait_for(lock, grace, [this] { return finished; })) return;
        // A reader waiting in open is let through by a writer's open.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        unblocked = true;
    });
}

FifoUnblocker::~FifoUnblocker() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
}

bool FifoUnblocker::hadToUnblock() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    wake.notify_all();
    if (watcher.joinable()) watcher.join();
    // Read without the lock: the join above has already ended the only thread that writes it.
    return unblocked;
}
