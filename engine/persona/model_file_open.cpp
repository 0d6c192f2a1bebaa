/*
 * Opens a model file, keeps the descriptor only for a regular file, and reads it in bounded chunks
 * so that a stop request is seen between them. The constructor never throws; callers test isOpen()
 * and take the wording from failure() or, after a short read, readFailure(). The stop flag is a
 * per-thread pointer, so a worker must register its own before it reads, and other threads' reads
 * are unaffected.
 */
#include "engine/persona/model_file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "engine/base/console_line.h"
#include "engine/persona/model_file_check.h"

namespace {

// A chunk takes milliseconds even from a slow disk: the run flag is seen that often.
constexpr size_t kReadChunk = size_t(16) << 20;

// Borrowed, not owned: the atomic must outlive the thread's reads, or be replaced with null before
// it goes away.
thread_local const std::atomic<bool>* readRunFlag = nullptr;

bool readsMayGoOn() { return !readRunFlag || readRunFlag->load(std::memory_order_acquire); }

}  // namespace

void stopModelReadsWith(const std::atomic<bool>* running) { readRunFlag = running; }

bool modelReadsStopped() { return !readsMayGoOn(); }

ModelFile::ModelFile(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; what the
    // handle turns out to be is judged after, on the handle, not on the path.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) return;
    struct stat info {};
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        // The struct starts zeroed so that a failed fstat leaves kind 0, which failure() words as
        // "cannot open" rather than naming a kind.
        refusedKind = info.st_mode;
        ::close(opened);
        return;
    }
    const int flags = ::fcntl(opened, F_GETFL);
    if (flags >= 0) ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
    fd = opened;
    bytes = uint64_t(info.st_size);
}

ModelFile::~ModelFile() {
    if (fd >= 0) ::close(fd);
}

std::string ModelFile::failure(const std::string& shownPath) const {
    return refusedKind == 0 ? "cannot open " + shownPath : notRegularFileText(shownPath, refusedKind);
}

std::string ModelFile::readFailure(const std::string& shownPath) const {
    return stoppedByFlag ? "stopped reading " + shownPath + ": " + kBuildWorkerStopping
                         : "cannot read " + shownPath;
}

// Loops because one call may return less than asked: 40 MiB takes at least three calls, of at most
// 16, 16 and 8 MiB. End of file before `count` is a failure, and the bytes already read stay in
// `into`. A count of 0 succeeds without looking at the flag.
bool ModelFile::read(void* into, size_t count) {
    auto* at = static_cast<char*>(into);
    while (count > 0 && fd >= 0) {
        if (!readsMayGoOn()) {
            stoppedByFlag = true;
            return false;
        }
        const ssize_t got = ::read(fd, at, std::min(count, kReadChunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        count -= size_t(got);
    }
    return count == 0;
}

ModelBytes readModelFileBytes(const std::string& path) {
    ModelFile file(path);
    if (!file.isOpen()) throw std::runtime_error(file.failure(echoed(path)));
    if (file.size() > kLargestModelBytes)
        throw std::runtime_error(echoed(path) + " is " + std::to_string(file.size()) + " bytes, over the " +
                                 std::to_string(kLargestModelBytes) + " bytes a voice model may have; not read");
    // The size is the one taken at the open: a file that shrinks afterwards fails as a short read,
    // and one that grows is read only up to that size.
    ModelBytes bytes{std::make_unique_for_overwrite<char[]>(size_t(file.size())), size_t(file.size())};
    if (!file.read(bytes.data.get(), bytes.size)) throw std::runtime_error(file.readFailure(echoed(path)));
    return bytes;
}
