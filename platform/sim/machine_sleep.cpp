#include "platform/sim/machine_sleep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim/sim_root.h"

// The time slept has a file of its own in the sim root rather than a section
// of machine.json: a sleep changes nothing of the machine, and a new machine
// file makes every process reload its endpoints and wake their threads, which
// would move a test's manual clock past the due times it steps to.
namespace {

std::string sleptPath() { return simPath("slept_ms"); }

// Writers add under this lock; readers need none, since the file is replaced
// whole by a rename.
class SleepLock {
public:
    SleepLock() : fd(open(simPath("slept_ms.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~SleepLock() {
        if (fd >= 0) close(fd);
    }
    SleepLock(const SleepLock&) = delete;
    SleepLock& operator=(const SleepLock&) = delete;

private:
    int fd;
};

uint64_t readSlept() {
    const int fd = open(sleptPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;  // no file: the machine never slept
    char text[24] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

void writeSlept(uint64_t milliseconds) {
    const std::string path = sleptPath();
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    const std::string text = std::to_string(milliseconds);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

}  // namespace

void simulateMachineSleep(uint64_t milliseconds) {
    SleepLock lock;
    writeSlept(readSlept() + milliseconds);
}

void clearMachineSleep() {
    SleepLock lock;
    unlink(sleptPath().c_str());
}

uint64_t machineSleptMs() noexcept {
    try {
        return readSlept();
    } catch (...) {
        return 0;  // no sim root to read it from: the machine never slept
    }
}
