/*
 * Answers attribute, size and time queries from a single stat call. Both entry points turn the
 * UTF-16 path into bytes, stat it and translate the result, and the helper that fails sets the
 * last error, so callers just return their failure value. stat follows symbolic links, so the
 * answer describes the target.
 */
#include "platform/win/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/win/disk_files.h"
#include "platform/win/text.h"

namespace {
// The path as the bytes Linux names it by; false (error set) when it is none.
bool pathBytes(LPCWSTR path, std::string& bytes) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!localPathOf(path, bytes)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

bool statPath(LPCWSTR path, struct stat& st) {
    std::string bytes;
    if (!pathBytes(path, bytes)) return false;
    if (stat(bytes.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

DWORD attributesOf(const struct stat& st) {
    // Neither a directory nor a regular file: the device bit is returned alone, without the
    // read-only check.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
    DWORD attrs = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    // Looks at the owner's write bit alone, whoever is asking: mode 0444 is read-only, 0644 is
    // not.
    if (!(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochIn1601Seconds = 11644473600ULL;

FILETIME fileTimeOf(const struct timespec& t) {
    // Unix time 0 becomes 116444736000000000 ticks. Nanoseconds are cut to whole ticks, so 150 ns
    // counts as 1.
    const uint64_t ticks = (uint64_t(t.tv_sec) + kUnixEpochIn1601Seconds) * 10000000ULL + uint64_t(t.tv_nsec) / 100;
    return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}
}  // namespace

DWORD GetFileAttributesW(LPCWSTR path) {
    struct stat st {};
    return statPath(path, st) ? attributesOf(st) : INVALID_FILE_ATTRIBUTES;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, void* info) {
    if (level != GetFileExInfoStandard || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st {};
    if (!statPath(path, st)) return FALSE;
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    data->dwFileAttributes = attributesOf(st);
    data->ftCreationTime = fileTimeOf(st.st_ctim);
    data->ftLastAccessTime = fileTimeOf(st.st_atim);
    data->ftLastWriteTime = fileTimeOf(st.st_mtim);
    // st_size of a directory is a file-system detail, so directories report 0.
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    data->nFileSizeHigh = DWORD(size >> 32);
    data->nFileSizeLow = DWORD(size & 0xFFFFFFFFu);
    return TRUE;
}
