// The first program of every child process and job keeper. The engine starts
// it with posix_spawn, whose cost does not grow with the engine and which
// never copies the engine's address space (a fork did, and the mix thread
// stalled on the copy while it ran). Kept tiny and free of the platform
// library, so it starts in a few hundred microseconds.
//
//   vocari-child-start --child <folder or ""> <program> <arguments...>
//     A suspended child: waits on descriptor 3 for its creator. "G" and a
//     process group id moves it into that group (a job) and answers one byte
//     on descriptor 4; "S" starts the program in the folder. When descriptor 3
//     closes first, the creator ended or gave up, and it ends without running.
//   vocari-child-start --keeper
//     A job's keeper, leader of the job's process group: reads the
//     kill-on-close setting ("C" on, "c" off) from descriptor 3 and, once
//     every writer has closed it, kills the group if the setting is on.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr int kCommandFd = 3;
constexpr int kReplyFd = 4;
constexpr int kNotStarted = 127;

bool readExact(int fd, void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int runChild(int argc, char** argv) {
    if (argc < 4) return kNotStarted;
    for (;;) {
        char command = 0;
        if (!readExact(kCommandFd, &command, 1)) return kNotStarted;
        if (command == 'G') {
            pid_t group = 0;
            if (!readExact(kCommandFd, &group, sizeof group)) return kNotStarted;
            const char joined = setpgid(0, group) == 0 ? 1 : 0;
            if (write(kReplyFd, &joined, 1) != 1) return kNotStarted;
        } else if (command == 'S') {
            break;
        }
    }
    close(kCommandFd);
    close(kReplyFd);
    const char* folder = argv[2];
    if (folder[0] != 0 && chdir(folder) != 0) return kNotStarted;
    execv(argv[3], argv + 3);
    return kNotStarted;
}

int runKeeper() {
    bool killOnClose = false;
    char command = 0;
    while (readExact(kCommandFd, &command, 1)) killOnClose = command == 'C';
    if (killOnClose) kill(0, SIGKILL);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return runChild(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--keeper") == 0) return runKeeper();
    return kNotStarted;
}
