#pragma once
// The process heap, and compacting it: the pages that freed blocks leave
// empty go back to the system instead of staying in the process for good.
#include "platform/win/handles.h"

// The handle lives as long as the process; closing it is harmless.
HANDLE GetProcessHeap();
// Gives every empty page of the heap back to the system, in every thread's
// arena as well as the main one. Returns the bytes the heap still keeps free;
// 0 with ERROR_INVALID_HANDLE for any handle but the process heap's. Takes
// each arena's lock in turn: never call it from a real-time thread.
SIZE_T HeapCompact(HANDLE heap, DWORD flags);
