#pragma once
// The bytes the calling thread has asked the heap for since it started, as
// the global allocation operators count them: tests hold the handling of one
// request to the memory it needs.
#include <cstdint>

uint64_t heapBytesAskedOnThisThread() noexcept;
