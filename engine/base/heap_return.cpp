/*
 * Requests compaction of the process heap with no flags, ignoring the result.
 */
#include "engine/base/heap_return.h"

#include "platform/win/heap.h"

void returnFreeHeapToSystem() noexcept { HeapCompact(GetProcessHeap(), 0); }
