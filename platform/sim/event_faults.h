#pragma once
// Refusal of CreateEventW on demand, for this process: the next `count`
// unnamed manual-reset events (the kind a thread's stop signal is) fail with
// the Windows error given; auto-reset and named events are not touched.
#include <cstdint>

#include "platform/win/types.h"

void injectManualResetEventFailures(uint32_t count, DWORD error);
void clearEventFaults();
// The error a manual-reset event created now fails with (consuming one), or 0.
DWORD takeManualResetEventFault();
