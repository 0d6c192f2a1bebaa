#include "engine/routing/file_at_name.h"

#include "engine/base/text_env.h"
#include "platform/win/disk_files.h"
#include "platform/win/files.h"

std::string whatStandsAtName(const std::string& path) {
    const WideString wide = toWide(path);
    // Asking for no access opens only an ordinary file, and names a link itself.
    HANDLE probe = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return "a file";
    }
    const DWORD error = GetLastError();
    if (error == ERROR_STOPPED_ON_SYMLINK) return "a link";
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "nothing";
    // Not a link, so the attributes are of the very thing at the name.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return "something that cannot be looked at";
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
    if (attributes & FILE_ATTRIBUTE_DEVICE) return "a pipe or a device";
    return "something that cannot be looked at";
}
