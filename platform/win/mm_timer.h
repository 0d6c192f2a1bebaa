#pragma once
// The multimedia timer calls: the millisecond clock ASIO time stamps start
// from, and the system timer resolution a thread without a high-resolution
// timer asks for.
#include "platform/win/types.h"

constexpr UINT TIMERR_NOERROR = 0;
constexpr UINT TIMERR_NOCANDO = 97;

DWORD timeGetTime();
// The simulated machine always grants 1 ms or more.
UINT timeBeginPeriod(UINT periodMs);
UINT timeEndPeriod(UINT periodMs);
