/*
 * Counts handles as references: a duplicate is the same pointer, and each one needs its own close.
 */
#include "platform/win/handles.h"

BOOL CloseHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    h->releaseRef();
    return TRUE;
}

HANDLE duplicateHandle(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    h->retain();
    return h;
}
