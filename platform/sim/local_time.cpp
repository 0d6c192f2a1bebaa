// GetLocalTime of platform/win/local_time.h: the host's wall clock in its time zone.
#include <sys/time.h>

#include <ctime>

#include "platform/win/local_time.h"

// A null pointer is ignored.
void GetLocalTime(SYSTEMTIME* now) {
    if (!now) return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm t{};
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &t);
    // tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and months
    // 1 to 12. Both number weekdays from Sunday as 0.
    now->wYear = WORD(t.tm_year + 1900);
    now->wMonth = WORD(t.tm_mon + 1);
    now->wDayOfWeek = WORD(t.tm_wday);
    now->wDay = WORD(t.tm_mday);
    now->wHour = WORD(t.tm_hour);
    now->wMinute = WORD(t.tm_min);
    now->wSecond = WORD(t.tm_sec);
    now->wMilliseconds = WORD(tv.tv_usec / 1000);
}
