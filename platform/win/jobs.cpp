/*
 * Runs a job as a process group whose id is the process id of a keeper child. Creating a job
 * starts the keeper with the read end of a pipe; the job object holds the write end and sends
 * limit changes through it. Membership is not stored: each listing, kill or query scans /proc
 * afresh for processes in the keeper's group. Only the accounting figures are remembered between
 * calls, so that members which have ended still count.
 */
#include "platform/win/jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/win/child_start.h"
#include "platform/win/process_accounting.h"
#include "platform/win/process_object.h"

namespace {

struct ProcessAccounting {
    uint64_t cpuTime = 0;  // 100 ns units
    uint64_t bytesRead = 0;
};

class JobObject final : public KernelObject {
public:
    JobObject(pid_t keeper, int commandFd) : keeper(keeper), commandFd(commandFd) {}
    ~JobObject() override {
        // Members are killed while the keeper still holds the group id. The pipe closes before the
        // wait, so the keeper can see its end while this thread blocks, and waitpid then reaps the
        // keeper, starting again when a signal interrupts it.
        if (limitFlags.load() & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) killMembers();
        close(commandFd);
        while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    std::vector<pid_t> members() const;
    void killMembers() const;

    const pid_t keeper;
    const int commandFd;
    std::atomic<DWORD> limitFlags{0};
    // What the accounting query last saw of each member, by process id.
    std::mutex accountingMutex;
    // Entries stay after their process ends, which keeps the totals from dropping. Guarded by
    // accountingMutex.
    std::map<pid_t, ProcessAccounting> accounting;
};

// Group id and state of a process from /proc/<pid>/stat; false when it is gone.
bool readGroupAndState(pid_t pid, pid_t& group, char& state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char text[512];
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = 0;
    // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one: "42 (a) b) S 1 40" yields state S, parent 1, group 40.
    const char* close = std::strrchr(text, ')');
    if (!close) return false;
    int parent = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %d %d", &state, &parent, &pgrp) != 3) return false;
    group = pgrp;
    return true;
}

// A snapshot: processes may start or end during the scan. The keeper is left out, so killing the
// members spares it, and so are zombies, which SIGKILL cannot remove and which would keep
// killMembers looping.
std::vector<pid_t> JobObject::members() const {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not process ids, such as "self", where strtol stops before the
        // end.
        if (!end || *end != 0 || pid <= 0 || pid == keeper) continue;
        pid_t group = 0;
        char state = 0;
        if (readGroupAndState(static_cast<pid_t>(pid), group, state) && group == keeper && state != 'Z' &&
            state != 'X')
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// Repeats until no member is left, so a member that starts another process
// while it is being killed does not leave that one behind.
void JobObject::killMembers() const {
    // Bounded at 100 rounds with a pause of about 1 ms each, so a process that is slow to die
    // cannot hold the caller for good.
    for (int round = 0; round < 100; ++round) {
        const std::vector<pid_t> alive = members();
        if (alive.empty()) return;
        for (pid_t pid : alive) kill(pid, SIGKILL);
        usleep(1000);
    }
}

JobObject* asJob(HANDLE h) { return dynamic_cast<JobObject*>(h); }

}  // namespace

HANDLE CreateJobObjectW(SECURITY_ATTRIBUTES*, LPCWSTR name) {
    if (name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    int fds[2];
    // Close-on-exec keeps the write end out of other programs this process starts; a stray copy
    // would hold the pipe open after the job had closed it.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The keeper leads a group of its own from before its first instruction,
    // so members can join as soon as this returns.
    const pid_t keeper = spawnChildStart({"--keeper"}, ChildStartDescriptors{fds[0], -1, true, -1}, true);
    close(fds[0]);
    if (keeper < 0) {
        close(fds[1]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return new JobObject(keeper, fds[1]);
}

BOOL SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length) {
    JobObject* j = asJob(job);
    if (!j || infoClass != JobObjectExtendedLimitInformation || !info ||
        length < sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD flags = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)->BasicLimitInformation.LimitFlags;
    const char command = (flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) ? 'C' : 'c';
    // The keeper is told first, and the flags are stored only once the write went through, so a
    // failed call leaves the job's own record as it was.
    if (write(j->commandFd, &command, 1) != 1) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    j->limitFlags.store(flags);
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
    JobObject* j = asJob(job);
    auto* p = dynamic_cast<ProcessObject*>(process);
    if (!j || !p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The order matters: joinGroup is tried only for a child of ours that has not started. The
    // keeper's process id serves as the group id.
    if (!p->ourChild || p->started() || !p->joinGroup(j->keeper)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL TerminateJobObject(HANDLE job, UINT) {
    JobObject* j = asJob(job);
    if (!j) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    j->killMembers();
    return TRUE;
}

DWORD jobMemberIds(HANDLE job, DWORD* ids, DWORD capacity) {
    JobObject* j = asJob(job);
    if (!j) return 0;
    const std::vector<pid_t> alive = j->members();
    DWORD n = 0;
    for (pid_t pid : alive)
        if (n < capacity && ids) ids[n++] = static_cast<DWORD>(pid);
    // Returns the full count even when the list was too short: five members with capacity 3 fill
    // three ids and return 5. A null ids just counts.
    return static_cast<DWORD>(alive.size());
}

namespace {
BOOL queryMemberIds(JobObject& j, void* info, DWORD length, DWORD* returned) {
    const DWORD header = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
    if (length < header) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* list = static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(info);
    const std::vector<pid_t> alive = j.members();
    // With 8-byte ids and the 8-byte header, a length of 24 has room for 2. Five members then give
    // 2 ids written, 5 assigned, 24 bytes returned and ERROR_MORE_DATA.
    const DWORD room = (length - header) / sizeof(uintptr_t);
    DWORD written = 0;
    for (pid_t pid : alive)
        if (written < room) list->ProcessIdList[written++] = uintptr_t(pid);
    list->NumberOfAssignedProcesses = DWORD(alive.size());
    list->NumberOfProcessIdsInList = written;
    if (returned) *returned = header + written * DWORD(sizeof(uintptr_t));
    if (written < alive.size()) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return TRUE;
}

BOOL queryAccounting(JobObject& j, void* info, DWORD length, DWORD* returned) {
    if (length < sizeof(JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::vector<pid_t> alive = j.members();
    std::lock_guard<std::mutex> lock(j.accountingMutex);
    for (pid_t pid : alive) {
        uint64_t cpu = 0, bytes = 0;
        // A member that ended since the scan cannot be read; its earlier figures, if there are
        // any, stay in the map.
        if (!readProcessAccounting(pid, cpu, bytes)) continue;
        ProcessAccounting& seen = j.accounting[pid];
        // The larger value wins, so a reading below an earlier one never lowers a total.
        seen.cpuTime = std::max(seen.cpuTime, cpu);
        seen.bytesRead = std::max(seen.bytesRead, bytes);
    }
    JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION out{};
    // Sums ended members too: one gone at 300 units and one alive at 200 give 500, with 2 total
    // processes and 1 active.
    for (const auto& [pid, seen] : j.accounting) {
        // The split between user and kernel time is not kept: all of it reads as user time.
        out.BasicInfo.TotalUserTime += LONGLONG(seen.cpuTime);
        out.IoInfo.ReadTransferCount += seen.bytesRead;
    }
    out.BasicInfo.TotalProcesses = DWORD(j.accounting.size());
    out.BasicInfo.ActiveProcesses = DWORD(alive.size());
    // Built in a zeroed local first, so the fields not tracked here read as 0 and info needs no
    // particular alignment.
    std::memcpy(info, &out, sizeof out);
    if (returned) *returned = sizeof out;
    return TRUE;
}
}  // namespace

BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void* info, DWORD length, DWORD* returned) {
    JobObject* j = asJob(job);
    if (!j || !info) {
        // A null buffer on a real job is a bad parameter; anything that is not a job is a bad
        // handle.
        SetLastError(j ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (infoClass == JobObjectBasicProcessIdList) return queryMemberIds(*j, info, length, returned);
    if (infoClass == JobObjectBasicAndIoAccountingInformation) return queryAccounting(*j, info, length, returned);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
