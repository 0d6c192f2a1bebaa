#include "platform/sim/thread_scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include "platform/sim/machine_section_cache.h"

namespace {

// What the calling thread ran as before its first raise, and what it holds now.
struct ThreadClass {
    bool saved = false;
    int policy = SCHED_OTHER;
    sched_param param{};
    int granted = 0;
};
thread_local ThreadClass self;

// Threads and child processes started by a raised thread begin in the
// ordinary class, as every new Windows thread starts at normal priority
// whatever its creator runs at.
bool setCallingThreadFifo(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

int rtprioLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<int>(limit.rlim_cur);
}

}  // namespace

bool machinePermitsRealtime() {
    try {
        const nlohmann::json section = machineSection("scheduler");
        if (!section.is_object()) return true;
        const auto it = section.find("realtime");
        return it == section.end() || !it->is_boolean() || it->get<bool>();
    } catch (const std::exception&) {
        return true;  // an unreadable machine changes nothing about the real one
    }
}

bool raiseCallingThread(int priority) {
    if (priority <= 0) return false;
    if (priority == self.granted) return true;
    if (!machinePermitsRealtime()) return false;
    if (!self.saved) {
        const int policy = sched_getscheduler(0);
        if (policy < 0 || sched_getparam(0, &self.param) != 0) return false;
        self.policy = policy;
        self.saved = true;
    }
    bool ok = setCallingThreadFifo(priority);
    // Without CAP_SYS_NICE the soft RLIMIT_RTPRIO is the highest level allowed.
    if (!ok && rtprioLimit() > 0 && priority > rtprioLimit()) {
        priority = rtprioLimit();
        ok = setCallingThreadFifo(priority);
    }
    if (ok) self.granted = priority;
    return ok;
}

void restoreCallingThread() {
    if (self.granted == 0) return;
    // Clearing the reset-on-fork flag needs CAP_SYS_NICE; a process holding
    // only RLIMIT_RTPRIO keeps it, which the ordinary class never notices.
    if (sched_setscheduler(0, self.policy, &self.param) != 0)
        sched_setscheduler(0, self.policy | SCHED_RESET_ON_FORK, &self.param);
    self.granted = 0;
}

int grantedRealtimePriority() { return self.granted; }

bool setHelperThreadLevel(std::thread& thread, int level) {
    if (!thread.joinable()) return false;
    // A starter that runs in the real-time class was let in by the machine
    // already; asking again would read the machine file on its thread, which
    // may be a real-time one arming its first timer.
    if (level > 0 && self.granted == 0 && !machinePermitsRealtime()) return false;
    sched_param param{};
    param.sched_priority = level > 0 ? level : 0;
    const int policy = (level > 0 ? SCHED_FIFO : SCHED_OTHER) | SCHED_RESET_ON_FORK;
    return pthread_setschedparam(thread.native_handle(), policy, &param) == 0;
}
