#pragma once
// A lock guard that only tries: the mix thread uses it on the engine mutex and
// skips the step for the pass when a control thread holds the lock.
#include <mutex>

class tryLockGuard {
public:
    explicit tryLockGuard(std::mutex& m) noexcept : mutex(m), owns(m.try_lock()) {}
    ~tryLockGuard() {
        if (owns) mutex.unlock();
    }
    tryLockGuard(const tryLockGuard&) = delete;
    tryLockGuard& operator=(const tryLockGuard&) = delete;

    bool ownsLock() const noexcept { return owns; }
    explicit operator bool() const noexcept { return owns; }
    // Releases early (right after the command swap); the destructor then does nothing.
    void unlock() noexcept {
        if (owns) {
            mutex.unlock();
            owns = false;
        }
    }

private:
    std::mutex& mutex;
    bool owns;
};
