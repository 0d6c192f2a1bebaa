#pragma once
// How often this process's sets of named events have called the kernel to
// wake a sleeper; a set makes the call only while some thread sleeps on the
// event (for tests).
#include <cstdint>

uint64_t namedEventWakesIssued();
