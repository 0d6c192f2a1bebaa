#pragma once
// A program's command line wrapped so that its disk fills after `bytes`: past
// that size every write to a file fails. The file size limit stands in for
// the disk; it needs no privilege and no mount. The limit's signal is left at
// its default, as a user's `prlimit` leaves it, whatever this process does
// with it: a program must fail the write as on a full disk, not be ended.
#include <string>
#include <vector>

inline std::vector<std::string> onADiskThatFillsAt(size_t bytes, const std::vector<std::string>& args) {
    std::vector<std::string> wrapped = {"/usr/bin/env", "--default-signal=XFSZ", "prlimit",
                                        "--fsize=" + std::to_string(bytes), "--"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

// The 64 KiB disk of the tests, smaller than any recording they ask for.
constexpr size_t kSmallDiskBytes = 64 * 1024;

// What the system says of a write past that size.
constexpr char kPastTheLimit[] = "File too large";
