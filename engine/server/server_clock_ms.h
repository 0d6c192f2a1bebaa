#pragma once
// The server's steady milliseconds, read from the performance counter so that
// the drop watch's stamps and a test on the manual counter share one clock.
#include <cstdint>

#include "platform/win/clock.h"

inline int64_t serverSteadyMs() { return int64_t(qpcNow() / (kQpcFrequency / 1000)); }
