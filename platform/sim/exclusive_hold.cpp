/*
 * Holds an endpoint by keeping a non-blocking exclusive flock on a file derived from its id;
 * closing the descriptor gives the hold up.
 */
#include "platform/sim/exclusive_hold.h"

#include <sys/file.h>
#include <unistd.h>

#include <cctype>

#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_state_files.h"

namespace {
std::string holdFileName(const std::string& id) {
    std::string safe;
    for (char c : id) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_');
    return "exclusive-" + safe;
}
}  // namespace

bool ExclusiveHold::acquire(const std::string& endpointId, std::string* refusal) {
    // Acquiring again first drops the previous hold, even if the new attempt then fails.
    release();
    try {
        fd = openKernelObjectFile(holdFileName(endpointId));
    } catch (const SimRefusal& refused) {
        // Nobody can hold the endpoint through that file: it reads as held.
        if (refusal) *refusal = refused.what();
        else reportSimRefusal(refused.what());
        return false;
    }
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
    // The probe's destructor releases the lock it may have just won, so asking leaves no hold
    // behind.
    return !probe.acquire(endpointId);
}
