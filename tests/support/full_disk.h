#pragma once
// A program's command line wrapped so that its disk fills after `bytes`: past
// that size every write to a file fails as on a full disk. The file size
// limit stands in for the disk, with the signal it sends ignored so that the
// write returns its error; it needs no privilege and no mount.
#include <string>
#include <vector>

inline std::vector<std::string> onADiskThatFillsAt(size_t bytes, const std::vector<std::string>& args) {
    std::vector<std::string> wrapped = {
        "/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(bytes) + " -- \"$@\"", "sh"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

// The 64 KiB disk of the tests, smaller than any recording they ask for.
constexpr size_t kSmallDiskBytes = 64 * 1024;
