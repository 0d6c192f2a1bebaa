#include "platform/sim/machine_sleep.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state_files.h"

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
    SleepLock() : fd(lockStateFile(simPath("slept_ms.lock"))) {}
    ~SleepLock() { unlockStateFile(fd); }
    SleepLock(const SleepLock&) = delete;
    SleepLock& operator=(const SleepLock&) = delete;

private:
    int fd;
};

uint64_t readSlept() {
    std::string text;
    // No file (or no file of its own there): the machine never slept.
    if (!readStateFile(sleptPath(), text)) return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

// A sleep that cannot be written is not reported slept.
void writeSlept(uint64_t milliseconds) {
    if (!replaceStateFile(sleptPath(), std::to_string(milliseconds)))
        throw SimRefusal(simFileRefusal("file", sleptPath(), "written", errno));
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
