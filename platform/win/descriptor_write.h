#pragma once
// Writes every byte to a file descriptor, retrying short and interrupted
// writes. Only write(2): callers run inside fault handlers.
#include <errno.h>
#include <unistd.h>

#include <cstddef>

// False when the descriptor refuses the rest; `done` counts what went out.
inline bool writeAll(int fd, const void* bytes, std::size_t count, std::size_t& done) {
    const char* at = static_cast<const char*>(bytes);
    done = 0;
    while (done < count) {
        const ssize_t w = write(fd, at + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}
