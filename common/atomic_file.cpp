#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/file_size_signal.h"

namespace {

namespace fs = std::filesystem;

// A name that is taken is tried again under another.
constexpr int kTemporaryNameTries = 8;

// The file a symbolic link names: the link itself stays as it is.
std::string resolvedTarget(const std::string& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path real = fs::weakly_canonical(path, ec);
    return ec ? path : real.string();
}

// A device or a pipe (/dev/null, /dev/stdout and the pipe it leads to) is
// written as it is: renaming a file over it would replace it with a file.
bool writesInPlace(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return fs::exists(status) && !fs::is_regular_file(status);
}

std::string temporaryName(const std::string& target) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", unsigned(std::random_device{}()));
    return target + suffix;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : target(path) {
    if (writesInPlace(target)) {
        file = std::fopen(target.c_str(), "wb");
        if (!file) fail(errno);
        return;
    }
    target = resolvedTarget(path);
    // "x": a name another writer holds is never opened twice.
    for (int i = 0; i < kTemporaryNameTries && !file; ++i) {
        temporary = temporaryName(target);
        file = std::fopen(temporary.c_str(), "wbx");
    }
    if (!file) {
        fail(errno);
        temporary.clear();
    }
}

AtomicFile::~AtomicFile() {
    if (file) {
        FileSizeSignalHeld held;  // the close writes what is still buffered
        std::fclose(file);
    }
    if (!committed) discardTemporary();
}

void AtomicFile::discardTemporary() {
    if (!temporary.empty()) std::remove(temporary.c_str());
    temporary.clear();
}

bool AtomicFile::fail(int error) {
    failed = true;
    if (!firstError) firstError = error ? error : EIO;
    return false;
}

std::string AtomicFile::failureReason() const { return firstError ? std::strerror(firstError) : ""; }

bool AtomicFile::write(const void* data, size_t bytes) {
    if (!file || failed) return false;
    FileSizeSignalHeld held;
    return std::fwrite(data, 1, bytes, file) == bytes || fail(errno);
}

bool AtomicFile::commit() {
    if (!file) return false;
    bool written = !failed;
    {
        FileSizeSignalHeld held;
        written = written && (std::fflush(file) == 0 || fail(errno));
        written = (std::fclose(file) == 0 || fail(errno)) && written;
    }
    file = nullptr;
    committed = written && (temporary.empty() || std::rename(temporary.c_str(), target.c_str()) == 0 || fail(errno));
    if (!committed) discardTemporary();
    return committed;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes) {
    std::string reason;
    return writeFileAtomically(path, bytes, reason);
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, std::string& reason) {
    AtomicFile file(path);
    if (file.write(bytes.data(), bytes.size()) && file.commit()) return true;
    reason = file.failureReason();
    return false;
}
