// The system message table of platform/win/system_messages.h: Windows' texts
// for the error numbers the simulated machine hands out.
#include <map>

#include "platform/win/system_messages.h"

namespace {

// Built on the first call, which the language makes safe between threads, and kept until the
// process exits. Lookup is by exact number.
const std::map<DWORD, const char16_t*>& messageTable() {
    static const std::map<DWORD, const char16_t*> table = {
        {0, u"The operation completed successfully."},
        {1, u"Incorrect function."},
        {2, u"The system cannot find the file specified."},
        {3, u"The system cannot find the path specified."},
        {5, u"Access is denied."},
        {6, u"The handle is invalid."},
        {8, u"Not enough memory resources are available to process this command."},
        {13, u"The data is invalid."},
        {50, u"The request is not supported."},
        {87, u"The parameter is incorrect."},
        {122, u"The data area passed to a system call is too small."},
        {259, u"No more data is available."},
        {740, u"The requested operation requires elevation."},
        {1168, u"Element not found."},
        {1460, u"This operation returned because the timeout period expired."},
        {1627, u"Function failed during execution."},
        {3010, u"The requested operation is successful. Changes will not be effective until the system is rebooted."},
        {0xE0000203, u"There is no driver selected for the device information set or element."},
        {0xE0000207, u"The device instance cannot be created because it already exists."},
        {0xE000020B, u"The device instance does not exist in the registry."},
        {0xE0000225, u"The requested device interface is not present in the system."},
    };
    return table;
}

}  // namespace

// Only the flags, message number, buffer and size are used, so no inserts are filled into a text.
// Success returns the length without the terminator; failure returns 0 with the last error set.
DWORD FormatMessageW(DWORD flags, const void*, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    auto it = messageTable().find(messageId);
    // A number missing from the table fails the same way as a call that does not ask for system
    // messages.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || it == messageTable().end()) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The line break counts towards the length: error 5 has 17 characters, so the call returns 19
    // and needs a buffer of 20.
    WideString text = WideString(it->second) + u"\r\n";
    // A short buffer is left untouched rather than given a truncated text.
    if (!buffer || size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return DWORD(text.size());
}
