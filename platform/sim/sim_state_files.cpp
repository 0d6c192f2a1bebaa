#include "platform/sim/sim_state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>

#include "common/file_size_signal.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_root.h"
#include "platform/win/descriptor_write.h"

namespace {

// Opens only what these files should be: no link is followed (O_NOFOLLOW), a
// pipe without a writer never holds the open (O_NONBLOCK), and the check is
// of the very thing opened (a pipe passes only where `pipeWillDo`). -1 with
// errno set otherwise. A relative path is found in `folder` when given.
int openRegular(const std::string& path, int flags, bool pipeWillDo = false, int folder = AT_FDCWD) {
    const int fd = ::openat(folder, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !(S_ISREG(st.st_mode) || (pipeWillDo && S_ISFIFO(st.st_mode)))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Past a file size limit the write fails, as on a full disk, rather than end the process.
bool writeText(int fd, const std::string& text) {
    FileSizeSignalHeld held;
    size_t done = 0;
    return writeAll(fd, text.data(), text.size(), done);
}

// The pid in a temporary's name "<file>.tmp.<pid>[.<n>]", or 0 for another name.
pid_t writerOf(const std::string& name, const std::string& stem) {
    if (name.rfind(stem, 0) != 0) return 0;
    const std::string rest = name.substr(stem.size());
    const size_t digits = rest.find_first_not_of("0123456789");
    const std::string pid = rest.substr(0, digits);
    if (pid.empty() || pid.size() > 9) return 0;
    if (digits != std::string::npos &&
        (rest[digits] != '.' || rest.find_first_not_of("0123456789", digits + 1) != std::string::npos))
        return 0;
    return pid_t(std::stol(pid));
}

// A writer killed between its temporary and the rename leaves the temporary
// behind; the next writer clears those whose process is gone.
void sweepStaleTemporaries(const std::filesystem::path& file) {
    const std::string stem = file.filename().string() + ".tmp.";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        const pid_t pid = writerOf(entry.path().filename().string(), stem);
        if (pid > 0 && pid != getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
    }
}

std::string temporaryName(const std::string& path) {
    static std::atomic<unsigned> next{0};
    return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(next++);
}

}  // namespace

bool readStateFile(const std::string& path, std::string& text, struct stat* info) {
    const int fd = openRegular(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st {};
    ::fstat(fd, &st);
    if (info) *info = st;
    // Read straight into the text, never through a buffer on the stack: the
    // tick count reads slept_ms on every call, from threads of small stacks.
    text.assign(size_t(st.st_size) + 1, '\0');  // one more: a file that grew is read on
    size_t used = 0;
    bool ok = true;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        used += size_t(n);
    }
    ::close(fd);
    text.resize(used);
    return ok;
}

bool replaceStateFile(const std::string& path, const std::string& text) {
    sweepStaleTemporaries(path);
    const std::string temporary = temporaryName(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeText(fd, text);
    int error = errno;
    if (::close(fd) != 0 && ok) ok = false, error = errno;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = false, error = errno;
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = error;
    }
    return ok;
}

bool appendStateFile(const std::string& path, const std::string& text) {
    const int fd = openRegular(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return false;
    // One write: O_APPEND keeps the lines of several processes whole.
    const bool ok = writeText(fd, text);
    ::close(fd);
    return ok;
}

int lockStateFile(const std::string& path) {
    // Only the lock's flock matters, which a pipe at the name takes as well
    // as a file (and opened for reading and writing, it never waits).
    const int fd = openRegular(path, O_RDWR | O_CREAT, true);
    if (fd < 0) throw SimRefusal(simFileRefusal("lock", path, "held", errno, true));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        throw SimRefusal(simFileRefusal("lock", path, "held", error, true));
    }
    return fd;
}

int openKernelObjectFile(const std::string& name) {
    // The folder is made for its user alone and, like the file, never gone
    // through when a link stands at its name.
    const std::string folderPath = simPath("kobj");
    if (::mkdir(folderPath.c_str(), 0700) != 0 && errno != EEXIST)
        throw SimRefusal(simFileRefusal("folder", folderPath, "used", errno));
    const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) throw SimRefusal(simFileRefusal("folder", folderPath, "used", errno));
    const int fd = openRegular(name, O_RDWR | O_CREAT, true, folder);
    const int error = errno;
    ::close(folder);
    if (fd < 0) throw SimRefusal(simFileRefusal("file", folderPath + "/" + name, "used", error, true));
    return fd;
}

void unlockStateFile(int fd) {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
}
