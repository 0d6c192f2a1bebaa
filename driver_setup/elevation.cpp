/*
 * Asks the process's own token whether it is elevated. The handle is closed before the answer is
 * judged, so no path leaks it.
 */
#include "driver_setup/elevation.h"

#include "platform/win/fault.h"
#include "platform/win/security.h"

// Any failure to ask counts as not elevated.
bool isElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}
