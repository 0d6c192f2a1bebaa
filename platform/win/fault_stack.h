#pragma once
// A thread's alternate signal stack. The fault handler runs on it, so a fault
// that exhausted the thread's own stack still reaches the unhandled-exception
// filter. Built and destroyed on the thread it serves (see startThread).
#include <cstddef>

class FaultStack {
public:
    // Maps the stack and installs it for the calling thread. When the mapping
    // fails the thread runs without one, as threads started elsewhere do.
    FaultStack();
    // Removes it from the calling thread and unmaps it.
    ~FaultStack();
    FaultStack(const FaultStack&) = delete;
    FaultStack& operator=(const FaultStack&) = delete;

private:
    void* mapping = nullptr;
};

// The crash filter's deepest path holds three buffers of 4 to 8 KiB (module
// path, dump path conversion, memory-map copy); 64 KiB leaves ample margin.
inline constexpr std::size_t kFaultStackBytes = 64 * 1024;
