#include "tests/support/console_writes.h"

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {
// Longer than any console line a test prints, so a record is never cut.
constexpr size_t kLargestConsoleWrite = 1 << 16;
}  // namespace

ConsoleWrites::ConsoleWrites(int descriptor) : descriptor(descriptor), stream(descriptor == 2 ? stderr : stdout) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
    readEnd = ends[1];
    fflush(stream);
    savedOut = ::dup(descriptor);
    ::dup2(ends[0], descriptor);
    ::close(ends[0]);
    setvbuf(stream, nullptr, _IONBF, 0);
    // A reader keeps the socket drained, so no print ever waits for room.
    reader = std::thread([this] {
        std::string record(kLargestConsoleWrite, '\0');
        for (;;) {
            const ssize_t got = ::recv(readEnd, record.data(), record.size(), 0);
            if (got <= 0) return;
            writes.emplace_back(record.data(), size_t(got));
        }
    });
}

ConsoleWrites::~ConsoleWrites() { restore(); }

std::vector<std::string> ConsoleWrites::finish() {
    restore();
    return writes;
}

void ConsoleWrites::restore() {
    if (savedOut < 0) return;
    ::dup2(savedOut, descriptor);
    ::close(savedOut);
    savedOut = -1;
    // Standard error stays unbuffered, as it always is.
    if (stream == stdout) setvbuf(stdout, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
    // Records already queued are still read; then the read sees the end.
    ::shutdown(readEnd, SHUT_RD);
    reader.join();
    ::close(readEnd);
}
