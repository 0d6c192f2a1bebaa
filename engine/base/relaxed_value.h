#pragma once
// A value that the mix thread writes and the level thread reads without a
// lock: every access is a relaxed atomic, so a reading may mix neighbouring
// updates but is never a data race.
#include <atomic>

template <class T>
struct RelaxedValue {
    std::atomic<T> value{};

    operator T() const noexcept { return value.load(std::memory_order_relaxed); }
    RelaxedValue& operator=(T v) noexcept {
        value.store(v, std::memory_order_relaxed);
        return *this;
    }
};
