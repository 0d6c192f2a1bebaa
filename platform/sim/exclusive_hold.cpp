#include "platform/sim/exclusive_hold.h"

#include <fcntl.h>
#include <cctype>
#include <sys/file.h>
#include <unistd.h>

#include "platform/sim/sim_root.h"

namespace {
std::string holdPath(const std::string& id) {
    std::string safe;
    for (char c : id) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_');
    return simKernelObjectPath("exclusive-" + safe);
}
}  // namespace

bool ExclusiveHold::acquire(const std::string& endpointId) {
    release();
    fd = open(holdPath(endpointId).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        release();
        return false;
    }
    return true;
}

void ExclusiveHold::release() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool endpointHeldExclusively(const std::string& endpointId) {
    ExclusiveHold probe;
    return !probe.acquire(endpointId);
}
