/*
 * Keeps one error code per thread, zero until that thread sets it.
 */
#include "platform/win/types.h"

namespace {
thread_local DWORD lastError = 0;
}

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD err) { lastError = err; }
