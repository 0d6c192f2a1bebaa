#pragma once
// The bridge's only log: formatted into a stack buffer (no allocation on the
// timing thread) and written to the debugger output in one call.
void bridgeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
