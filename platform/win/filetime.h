#pragma once
// Windows' 64-bit time in two halves: 100-ns units since 1601-01-01 UTC for
// points in time, or a plain 100-ns count for durations.
#include "platform/win/types.h"

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
