// The process token of platform/win/security.h: its elevation is the
// simulated session's (platform/sim/session_state.h), read when the token opens.
#include "platform/sim/session_state.h"
#include "platform/win/security.h"

namespace {

// The elevation is taken at open and const, so a later change of the session's state does not
// reach a token already held.
class TokenObject final : public KernelObject {
public:
    explicit TokenObject(bool e) : elevated(e) {}
    const bool elevated;
};

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
    if (!process || !token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A nonzero code makes the open fail with that code and leaves *token unwritten.
    if (uint32_t error = sessionTokenError()) {
        SetLastError(error);
        return FALSE;
    }
    *token = new TokenObject(sessionElevated());
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD infoBytes,
                         DWORD* returnBytes) {
    // The cast gives null for a null handle and for another kind of kernel object, so both end as
    // ERROR_INVALID_HANDLE.
    auto* t = dynamic_cast<TokenObject*>(token);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (infoClass != TokenElevation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size is stored before the buffer check, so a caller passing null info learns it from the
    // failing call.
    if (returnBytes) *returnBytes = sizeof(TOKEN_ELEVATION);
    if (!info || infoBytes < sizeof(TOKEN_ELEVATION)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    static_cast<TOKEN_ELEVATION*>(info)->TokenIsElevated = t->elevated ? 1 : 0;
    return TRUE;
}
