#pragma once
// The process token, as far as asking whether this process runs elevated. The
// simulated machine answers from its "session" section (platform/sim/session_state.h).
#include "platform/win/handles.h"

constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS { TokenElevation = 20 };

struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

// The process handle is that of GetCurrentProcess (platform/win/fault.h).
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// TokenElevation only; ERROR_INSUFFICIENT_BUFFER when infoBytes is under 4.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD infoBytes,
                         DWORD* returnBytes);
