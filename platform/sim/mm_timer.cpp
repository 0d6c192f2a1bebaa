/*
 * Cuts the 64-bit tick count to 32 bits, so the time wraps to 0 after about 49.7 days; a period of
 * 0 is refused, others are accepted without being stored.
 */
#include "platform/win/mm_timer.h"

#include "platform/win/clock.h"

DWORD timeGetTime() { return static_cast<DWORD>(GetTickCount64()); }

UINT timeBeginPeriod(UINT periodMs) { return periodMs >= 1 ? TIMERR_NOERROR : TIMERR_NOCANDO; }

UINT timeEndPeriod(UINT periodMs) { return periodMs >= 1 ? TIMERR_NOERROR : TIMERR_NOCANDO; }
