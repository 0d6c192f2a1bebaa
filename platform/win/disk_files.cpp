#include "platform/win/disk_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sim/sim_drives.h"
#include "platform/win/text.h"

namespace {

thread_local unsigned long lastCrtError = 0;

// A missing file in a missing folder is "path not found", as Windows says.
DWORD missingErrorOf(const std::string& path) {
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut == 0) return ERROR_FILE_NOT_FOUND;
    struct stat st {};
    return stat(path.substr(0, cut).c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD errorOfOpen(int err, const std::string& path) { return err == ENOENT ? missingErrorOf(path) : windowsErrorOf(err); }

class DiskFile final : public KernelObject {
public:
    explicit DiskFile(int descriptor) : fd(descriptor) {}
    ~DiskFile() override { ::close(fd); }
    const int fd;
};

// Share modes as advisory locks: sharing nothing is an exclusive lock, sharing
// anything a shared one; either way a conflicting holder refuses the open.
bool takeShareLock(int fd, DWORD share) { return flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0; }

// Opens only an ordinary file, as Windows opens only files by these names: a
// folder, a pipe or a device there (or behind a link) is refused with
// ERROR_ACCESS_DENIED, and a link itself, when the open does not follow one,
// with ERROR_STOPPED_ON_SYMLINK. The open itself never waits (a pipe without
// a writer would hold it for good), and the check is of the very thing
// opened, so nothing swapped in between can slip through. -1 with the error set.
int openOrdinaryFile(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0644);
    if (fd < 0) {
        // ENXIO: a pipe opened for writing that nobody reads. ELOOP: a link
        // where links are not followed.
        SetLastError(errno == ENXIO                          ? ERROR_ACCESS_DENIED
                     : errno == ELOOP && (flags & O_NOFOLLOW) ? ERROR_STOPPED_ON_SYMLINK
                                                             : errorOfOpen(errno, path));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(S_ISLNK(st.st_mode) ? ERROR_STOPPED_ON_SYMLINK : ERROR_ACCESS_DENIED);
        return -1;
    }
    if (!(flags & O_PATH)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The open's flags. No access at all is a query, which O_PATH gives: it
// needs no right to the file, and nothing else here applies to it.
int openFlagsOf(DWORD access, DWORD disposition, DWORD attributeFlags) {
    int flags = O_CLOEXEC;
    if (attributeFlags & FILE_FLAG_OPEN_REPARSE_POINT) flags |= O_NOFOLLOW;
    if (access == 0) return flags | O_PATH;
    flags |= (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (disposition == CREATE_ALWAYS) flags |= O_CREAT;
    if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
    if (disposition == OPEN_ALWAYS) flags |= O_CREAT;
    return flags;
}

}  // namespace

DWORD windowsErrorOf(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP: return ERROR_ACCESS_DENIED;  // ELOOP: a link where no link is followed
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
        case ENOSPC: return 112;  // ERROR_DISK_FULL
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_GEN_FAILURE;
    }
}

bool localPathOf(LPCWSTR path, std::string& out) {
    out.clear();
    if (!path || !*path) return false;
    const int need = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 1) return false;
    std::string bytes(size_t(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, path, -1, bytes.data(), need, nullptr, nullptr);
    bytes.resize(size_t(need - 1));
    if (bytes.size() >= 3 && bytes[1] == ':' && (bytes[2] == '\\' || bytes[2] == '/'))
        return simFilePathOfDrivePath(bytes, out);
    out = std::move(bytes);
    return true;
}

HANDLE openDiskFile(LPCWSTR name, DWORD access, DWORD share, DWORD disposition, DWORD attributeFlags) {
    std::string path;
    if (!localPathOf(name, path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = openOrdinaryFile(path, openFlagsOf(access, disposition, attributeFlags));
    if (fd < 0) return INVALID_HANDLE_VALUE;
    if (access == 0) {
        SetLastError(ERROR_SUCCESS);
        return new DiskFile(fd);
    }
    if (!takeShareLock(fd, share)) {
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Truncation waits for the lock, so a refused open never empties another's file.
    if (disposition == CREATE_ALWAYS && ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        SetLastError(windowsErrorOf(err));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return new DiskFile(fd);
}

bool isDiskFile(HANDLE file) { return file && file != INVALID_HANDLE_VALUE && dynamic_cast<DiskFile*>(file); }

BOOL readDiskFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read) {
    auto* f = dynamic_cast<DiskFile*>(file);
    if (read) *read = 0;
    if (!f || !buffer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ssize_t got;
    do {
        got = ::read(f->fd, buffer, toRead);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        SetLastError(windowsErrorOf(errno));
        return FALSE;
    }
    if (read) *read = DWORD(got);
    return TRUE;  // 0 bytes read is the end of the file, as on Windows
}

// The status of the file a handle holds; false, with the error set, when it holds none.
bool statusOf(HANDLE file, struct stat& st) {
    auto* f = isDiskFile(file) ? dynamic_cast<DiskFile*>(file) : nullptr;
    if (f && fstat(f->fd, &st) == 0) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    struct stat st {};
    if (!size || !statusOf(file, st)) return FALSE;
    size->QuadPart = st.st_size;
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
    struct stat st {};
    if (!info || !statusOf(file, st)) return FALSE;
    *info = {};
    info->dwFileAttributes = (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    info->dwVolumeSerialNumber = DWORD(st.st_dev ^ (st.st_dev >> 32));
    info->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    info->nFileSizeLow = DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
    info->nNumberOfLinks = DWORD(st.st_nlink);
    info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
    info->nFileIndexLow = DWORD(uint64_t(st.st_ino) & 0xFFFFFFFFu);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto* f = isDiskFile(file) ? dynamic_cast<DiskFile*>(file) : nullptr;
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (fsync(f->fd) != 0) {
        SetLastError(windowsErrorOf(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
    std::string from, to;
    if (!localPathOf(existing, from) || !localPathOf(target, to)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const int rc = (flags & MOVEFILE_REPLACE_EXISTING) ? ::rename(from.c_str(), to.c_str())
                                                       : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        SetLastError(errno == ENOENT ? missingErrorOf(from) : windowsErrorOf(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    std::string local;
    if (!localPathOf(path, local)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::unlink(local.c_str()) != 0) {
        SetLastError(errno == ENOENT ? missingErrorOf(local) : windowsErrorOf(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
    std::string local;
    if (!localPathOf(path, local)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::mkdir(local.c_str(), 0755) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : windowsErrorOf(errno));
        return FALSE;
    }
    return TRUE;
}

FILE* _wfsopen(LPCWSTR path, LPCWSTR mode, int) {
    std::string local;
    if (!localPathOf(path, local) || !mode) {
        lastCrtError = ERROR_PATH_NOT_FOUND;
        errno = ENOENT;
        return nullptr;
    }
    const bool write = mode[0] == u'w';
    const bool append = mode[0] == u'a';
    const bool exclusive = write && WideString(mode).find(u'x') != WideString::npos;
    int fd;
    if (append) {
        // What is added to stands at a name anyone may have placed something
        // at: only an ordinary file of its own takes it, never one a link names.
        fd = openOrdinaryFile(local, O_CLOEXEC | O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
        if (fd < 0) {
            lastCrtError = GetLastError();
            return nullptr;
        }
    } else {
        // O_EXCL never follows a link: a link under the name is a name taken.
        const int flags = write ? O_WRONLY | O_CREAT | (exclusive ? O_EXCL : 0) : O_RDONLY;
        fd = ::open(local.c_str(), O_CLOEXEC | flags, 0644);
        if (fd < 0) {
            lastCrtError = exclusive && errno == EEXIST ? ERROR_FILE_EXISTS : errorOfOpen(errno, local);
            return nullptr;
        }
    }
    if (!takeShareLock(fd, FILE_SHARE_READ | FILE_SHARE_WRITE) || (write && ftruncate(fd, 0) != 0)) {
        lastCrtError = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : windowsErrorOf(errno);
        ::close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, append ? "ab" : write ? "wb" : "rb");
    if (!file) {
        lastCrtError = windowsErrorOf(errno);
        ::close(fd);
    }
    return file;
}

void _set_doserrno(unsigned long value) { lastCrtError = value; }
unsigned long _get_doserrno_value() { return lastCrtError; }

size_t crtWrite(const void* bytes, size_t count, FILE* file) {
    const size_t written = std::fwrite(bytes, 1, count, file);
    if (written != count) lastCrtError = windowsErrorOf(errno);
    return written;
}

int crtClose(FILE* file) {
    const int rc = std::fclose(file);
    if (rc != 0) lastCrtError = windowsErrorOf(errno);
    return rc;
}
