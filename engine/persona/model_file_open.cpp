#include "engine/persona/model_file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "engine/persona/model_file_check.h"

ModelFile::ModelFile(const std::string& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; what the
    // handle turns out to be is judged after, on the handle, not on the path.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) return;
    struct stat info {};
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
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

bool ModelFile::read(void* into, size_t count) {
    auto* at = static_cast<char*>(into);
    while (count > 0 && fd >= 0) {
        const ssize_t got = ::read(fd, at, count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        count -= size_t(got);
    }
    return count == 0;
}

std::string readModelFileBytes(const std::string& path) {
    ModelFile file(path);
    if (!file.isOpen()) throw std::runtime_error(file.failure(path));
    std::string bytes(size_t(file.size()), '\0');
    if (!file.read(bytes.data(), bytes.size())) throw std::runtime_error("cannot read " + path);
    return bytes;
}
