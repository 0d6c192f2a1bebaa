#pragma once
// How the engine and the simulated machine start their threads: like
// std::thread, but the new thread carries its own FaultStack for its whole
// life, so a fault on it is reported even when its stack is exhausted.
#include <functional>
#include <thread>
#include <utility>

#include "platform/win/fault_stack.h"

// Throws std::system_error when the thread cannot be created, as std::thread does.
template <class Function, class... Args>
std::thread startThread(Function&& function, Args&&... args) {
    return std::thread([function = std::forward<Function>(function), ... args = std::forward<Args>(args)]() mutable {
        FaultStack faultStack;
        std::invoke(std::move(function), std::move(args)...);
    });
}
