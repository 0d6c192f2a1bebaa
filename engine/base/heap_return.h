#pragma once
// Gives the heap's free pages back to the system. Blocks freed by one thread
// among the blocks other threads still use stay in their arena, counted in
// the process's resident memory, until someone asks for them: a server that
// has just dropped megabytes queued for clients that left asks here.
// Takes each arena's lock in turn; never call it from a real-time thread.
void returnFreeHeapToSystem() noexcept;
