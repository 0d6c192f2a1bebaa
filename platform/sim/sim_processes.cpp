/*
 * Keeps the simulated machine's process table in the shared machine JSON and answers Windows
 * process calls from it. Starting and stopping a process edit the "processes" array inside
 * updateMachineJson, and simProcessImage reads it back through machineSection. OpenProcess looks a
 * pid up with simAppOf and hands out a SimProcessHandle, which the image name and app model
 * queries recover by dynamic_cast, so they reject handles of other kinds. Process times come from
 * the real system instead, either for a started child or for the calling process.
 */
#include "platform/sim/sim_processes.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"
#include "platform/sim/sim_apps.h"
#include "platform/sim/sim_audio_sessions.h"
#include "platform/win/app_model.h"
#include "platform/sim/sim_text.h"
#include "platform/win/fault.h"
#include "platform/win/process_launch.h"
#include "platform/win/processes.h"
#include "platform/win/process_accounting.h"
#include "platform/win/process_object.h"

namespace {

// Milliseconds from 1601-01-01, where FILETIME counting begins, to 1970-01-01; times 10000 it
// becomes 100 ns ticks.
constexpr uint64_t kFiletimeEpochOffsetMs = 11644473600000ULL;

// Holds the pid and image path as they were at open, so a later change to the table does not alter
// the image a handle reports.
class SimProcessHandle final : public KernelObject {
public:
    SimProcessHandle(DWORD id, std::string image) : pid(id), imagePath(std::move(image)) {}
    const DWORD pid;
    const std::string imagePath;
};

// The pointer refers into the array itself, so use it before anything is added or erased. An entry
// without a "pid" counts as pid 0.
nlohmann::json* findProcess(nlohmann::json& processes, DWORD pid) {
    for (auto& p : processes)
        if (p.value("pid", 0u) == pid) return &p;
    return nullptr;
}

FILETIME filetimeOfUtcMs(uint64_t ms) {
    // For ms = 0 this gives 116444736000000000 ticks, stored as high half 27111902 and low half
    // 3577643008.
    const uint64_t ticks = (ms + kFiletimeEpochOffsetMs) * 10000;
    return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

// This process's start from /proc: its start in clock ticks after boot, and the boot time.
bool ownStartUtcMs(uint64_t& ms) {
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or ')', so only the
    // last ')' ends it reliably. Skipping two characters from there lands on field 3.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 0; i < 20 && (fields >> field); ++i) {
    }
    // A line with too few fields leaves the stream failed, which must be caught before stoull
    // parses a field that is not the start time.
    if (!fields) return false;
    const uint64_t startTicks = std::stoull(field);
    std::ifstream procStat("/proc/stat");
    std::string key;
    uint64_t bootSeconds = 0;
    while (procStat >> key) {
        if (key == "btime") {
            procStat >> bootSeconds;
            break;
        }
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (bootSeconds == 0 || hz <= 0) return false;
    // With a boot time of 1700000000 s, 250 start ticks and 100 ticks per second, the result is
    // 1700000002500 ms. The boot time has whole seconds only, so the sum is no more exact than
    // that.
    ms = bootSeconds * 1000 + startTicks * 1000 / uint64_t(hz);
    return true;
}

}  // namespace

// A pid already in the table gets its image replaced instead of a second entry, which keeps pids
// unique for the lookups that stop at the first match.
std::string startSimProcess(DWORD pid, const std::string& imagePath) {
    if (pid == 0) return "process id 0 is the system's";
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& processes = m["processes"];
        // Indexing creates a null value when the section is missing; it must become an array
        // before push_back, or the entry would be added to the wrong kind of value.
        if (!processes.is_array()) processes = nlohmann::json::array();
        if (nlohmann::json* p = findProcess(processes, pid))
            (*p)["image"] = imagePath;
        else
            processes.push_back({{"pid", pid}, {"image", imagePath}});
    });
    return {};
}

std::string stopSimProcess(DWORD pid) {
    bool found = false;
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& processes = m["processes"];
        if (!processes.is_array()) return;
        for (auto it = processes.begin(); it != processes.end(); ++it) {
            if (it->value("pid", 0u) != pid) continue;
            // Erasing invalidates the iterator, so the loop has to end right after it.
            processes.erase(it);
            found = true;
            break;
        }
        // Done in the same update as the removal, and only if an entry was really removed.
        if (found) expireSessionsOfProcess(m, pid);
    });
    return found ? std::string() : "no process " + std::to_string(pid) + " runs";
}

// On false, imagePath keeps its old value; an entry without an "image" still counts as running and
// yields an empty path.
bool simProcessImage(DWORD pid, std::string& imagePath) {
    const nlohmann::json processes = machineSection("processes");
    if (!processes.is_array()) return false;
    for (const auto& p : processes) {
        if (p.value("pid", 0u) != pid) continue;
        imagePath = p.value("image", "");
        return true;
    }
    return false;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
    // Waiting for a process is asked only of real ones (a worker child's parent).
    if (desiredAccess & SYNCHRONIZE) return openRealProcessForWait(processId);
    SimApp app;
    if (processId == 0 || !simAppOf(processId, app)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A process that runs as administrator cannot be opened by the engine.
    if (app.elevated) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return new SimProcessHandle(processId, app.image);
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR exeName, DWORD* size) {
    auto* p = dynamic_cast<SimProcessHandle*>(process);
    if (!p || !exeName || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const WideString wide = simWideOf(p->imagePath);
    // The size counts characters: on entry it must have room for the terminator, on success it
    // excludes it. A path of 20 characters needs at least 21 and reports 20. When the buffer is
    // too small, the size is left as it was.
    if (wide.size() + 1 > *size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(wide.begin(), wide.end(), exeName);
    exeName[wide.size()] = 0;
    *size = DWORD(wide.size());
    return TRUE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
    if (creation && exit && kernel && user) {
        // A child this process started: its CPU time, all of it counted as user time.
        if (auto* child = dynamic_cast<ProcessObject*>(process)) {
            // The CPU figure goes into the FILETIME halves unscaled; the byte count is only there
            // because the call delivers both.
            uint64_t cpu = 0, bytes = 0;
            if (!readProcessAccounting(child->pid, cpu, bytes)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            *creation = *exit = *kernel = FILETIME{0, 0};
            *user = FILETIME{DWORD(cpu & 0xFFFFFFFFu), DWORD(cpu >> 32)};
            return TRUE;
        }
    }
    // Past the child case, only the calling process's own handle is answered, and all four outputs
    // are required.
    if (!creation || !exit || !kernel || !user || process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t startMs = 0;
    if (!ownStartUtcMs(startMs)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *creation = filetimeOfUtcMs(startMs);
    *exit = *kernel = *user = FILETIME{0, 0};
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* now) {
    if (!now) return;
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Built straight from nanoseconds instead of through filetimeOfUtcMs, which would drop
    // everything finer than a millisecond.
    const uint64_t ticks = uint64_t(ts.tv_sec) * 10000000ULL + uint64_t(ts.tv_nsec) / 100 + kFiletimeEpochOffsetMs * 10000;
    *now = FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

DWORD simProcessIdOfHandle(HANDLE process) {
    auto* p = dynamic_cast<SimProcessHandle*>(process);
    return p ? p->pid : 0;
}

// Errors are the return value here, not set through SetLastError. The model id is looked up afresh
// by pid, as the handle does not carry it.
LONG simGetApplicationUserModelId(HANDLE process, UINT32* length, LPWSTR id) {
    const DWORD pid = simProcessIdOfHandle(process);
    if (!pid || !length) return ERROR_INVALID_PARAMETER;
    SimApp app;
    if (!simAppOf(pid, app) || app.appModelId.empty()) return APPMODEL_ERROR_NO_APPLICATION;
    const WideString wide = simWideOf(app.appModelId);
    const UINT32 need = UINT32(wide.size() + 1);
    // A null buffer is the way to ask for the size. Unlike QueryFullProcessImageNameW, the length
    // includes the terminator on success too: an id of 10 characters gives 11 in both cases.
    if (!id || *length < need) {
        *length = need;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy(wide.begin(), wide.end(), id);
    id[wide.size()] = 0;
    *length = need;
    return ERROR_SUCCESS;
}
