#include "platform/sim/sim_shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/file_size_signal.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_root.h"

namespace {

// Where glibc's shm_open keeps its objects, one file per name.
constexpr const char* kSharedMemoryFolder = "/dev/shm";

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string pathOf(const std::string& name) { return kSharedMemoryFolder + name; }

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Why the object name, whose status is st, must not be used; empty when it may.
std::string unusableBecause(const std::string& name, const struct stat& st, SharedObjectSize size) {
    if (!S_ISREG(st.st_mode)) return "it is " + whatStandsAt(pathOf(name));
    if (st.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
    if (st.st_mode & (S_IRWXG | S_IRWXO)) return "other users may open it (mode " + modeText(st.st_mode) + ")";
    return sharedObjectSizeMismatch(st.st_size, size);
}

// Why the object at name could not even be opened: what stands there when
// that says it, else the system's reason.
std::string unopenableBecause(const std::string& name, int error) {
    struct stat st {};
    if (::lstat(pathOf(name).c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return "it is " + whatStandsAt(pathOf(name));
        if (st.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
    }
    return std::strerror(error);
}

// An object with no name yet: one whose maker is killed before it is named
// is gone with its maker.
int makeUnnamed() {
    return ::open(kSharedMemoryFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool giveName(int fd, const std::string& name) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, AT_FDCWD, pathOf(name).c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

std::string simSharedMemoryPrefixFor(const std::string& simRootPath) {
    // FNV-1a: short, free of '/', and the same in every process.
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : withoutTrailingSeparators(simRootPath)) hash = (hash ^ c) * 1099511628211ull;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "/vocari-%016llx-", static_cast<unsigned long long>(hash));
    return prefix;
}

std::string simSharedMemoryName(const std::string& suffix) { return simSharedMemoryPrefixFor(simRoot()) + suffix; }

void unlinkAllSimSharedMemoryOf(const std::string& simRootPath) {
    const std::string prefix = simSharedMemoryPrefixFor(simRootPath).substr(1);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kSharedMemoryFolder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) ::shm_unlink(("/" + name).c_str());
    }
}

std::string sharedObjectRefusal(const std::string& name, const std::string& why) {
    return "the simulated machine's shared memory " + pathOf(name) + " cannot be used (" + why + ")";
}

std::string sharedObjectSizeMismatch(off_t actual, SharedObjectSize wanted) {
    const off_t bytes = off_t(wanted.bytes);
    if (wanted.orMore ? actual >= bytes : actual == bytes) return {};
    return "it is " + std::to_string(actual) + " bytes, " + (wanted.orMore ? "less than " : "not ") +
           std::to_string(wanted.bytes);
}

int openSimSharedObject(const std::string& name, int access, SharedObjectSize size, std::string& refusal) {
    refusal.clear();
    const int fd = ::shm_open(name.c_str(), access | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error != ENOENT) refusal = sharedObjectRefusal(name, unopenableBecause(name, error));
        errno = error;
        return -1;
    }
    struct stat st {};
    const std::string why = ::fstat(fd, &st) == 0 ? unusableBecause(name, st, size) : std::strerror(errno);
    if (why.empty()) return fd;
    ::close(fd);
    refusal = sharedObjectRefusal(name, why);
    errno = EACCES;
    return -1;
}

int createSimSharedObject(const std::string& name, size_t bytes, const std::function<bool(int fd)>& fill) {
    const int fd = makeUnnamed();
    if (fd < 0) return -1;
    // The mode asked for at the open passes the user's umask; the object's
    // owner alone uses it, whatever that mask says.
    bool made = ::fchmod(fd, 0600) == 0;
    if (made) {
        FileSizeSignalHeld held;
        made = ::ftruncate(fd, off_t(bytes)) == 0;
    }
    made = made && fill(fd) && giveName(fd, name);
    if (made) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}
