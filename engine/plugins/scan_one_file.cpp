// The scan of one plugin file: a scan child is started on it and watched turn
// by turn (a stop request, a window, progress in CPU time and bytes read)
// until it exits or is killed at a time limit; what happened becomes a verdict.
#include <cinttypes>
#include <cstdio>

#include "engine/base/text_env.h"
#include "engine/plugins/plugin_scanner.h"
#include "platform/win/jobs.h"
#include "platform/win/process_accounting.h"
#include "platform/win/process_launch.h"
#include "platform/win/processes.h"
#include "platform/win/top_windows.h"

namespace {
constexpr DWORD kTurnWaitMs = 50;
constexpr int64_t kSampleIntervalNs = 1000000000;
constexpr uint64_t kCpuProgress = 1500000;  // 150 ms in 100 ns units
constexpr DWORD kKillWaitMs = 5000;
constexpr DWORD kReadChunk = 4096;
// 4 MiB. A line that grows past this is dropped whole instead of being cut and parsed.
constexpr size_t kLongestLine = 4194304;
constexpr DWORD kWindowPids = 64;
constexpr int kTitleUnits = 256;

// Ending the job also ends the processes the child started. The wait is bounded, so a process that
// is slow to go cannot hold up the scan.
void killScanChild(ScanChild& child) {
    if (child.job)
        TerminateJobObject(child.job, 1);
    else
        TerminateProcess(child.process, 1);
    WaitForSingleObject(child.process, kKillWaitMs);
}

// One turn of the watch: true once the child has exited. The pipe is emptied before the wait,
// since a child that fills it would block in its own write and look hung.
bool waitTurn(ScanChild& child) {
    readChildOutput(child);
    return WaitForSingleObject(child.process, kTurnWaitMs) == WAIT_OBJECT_0;
}

std::string hex8(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

// The exit step: the last output line and the exit code decide.
void judgeExit(ScanChild& child, const std::string& path, ScanResult& result) {
    // The child may have written between the last turn and its exit, so the pipe is drained once
    // more.
    readChildOutput(child);
    // A final line without a line feed still counts. If that unfinished line was too long, the
    // kept line is cleared as well, so that an earlier line is not taken for the description.
    if (child.discardingLine)
        child.lastLine.clear();
    else
        noteScanOutputLine(child.lastLine, child.pendingLine);
    child.pendingLine.clear();
    DWORD code = 0;
    if (!GetExitCodeProcess(child.process, &code)) code = 0;
    // A non-zero exit code outweighs even a complete description.
    if (code != 0) {
        result.verdict = ScanVerdict::crashed;
        result.detail = "crashed while loading (exit code " + hex8(code) + ")";
        return;
    }
    if (!readScanDescription(child.lastLine, path, result)) {
        // Drops the plugins and detail that a refused description may have left behind.
        result = ScanResult{};
        result.verdict = ScanVerdict::crashed;
        result.detail = "produced no usable description";
        return;
    }
    if (result.verdict == ScanVerdict::ok && result.plugins.empty()) result.verdict = ScanVerdict::notAPlugin;
}

// A window decides before either limit, because it explains why the child stood still. Without
// one, the load limit is named whenever it has passed, even if the stall limit passed too.
void judgeTimeLimit(const std::optional<std::string>& window, bool loadLimitPassed, const PluginScanner& scanner,
                    ScanResult& result) {
    if (window) {
        result.verdict = ScanVerdict::window;
        result.detail = window->empty() ? "waited on a window with no title" : "waited on a window: \"" + *window + "\"";
    } else if (!loadLimitPassed) {
        result.verdict = ScanVerdict::timedOut;
        result.detail = "stopped making progress for " + formatDuration(uint32_t(scanner.stallLimitMs)) + " while loading";
    } else {
        result.verdict = ScanVerdict::timedOut;
        result.detail = "was still loading after " + formatDuration(uint32_t(scanner.loadLimitMs));
    }
}

struct WindowSearch {
    const DWORD* ids;
    DWORD count;
    std::optional<std::string> title;
};

// Joins the two halves: high 1 and low 0 give 4294967296 units of 100 ns, about 429 s.
uint64_t fileTimeUnits(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
}  // namespace

// Returning TRUE moves on to the next top-level window; FALSE ends the walk with the title stored.
// An empty title is still stored, which keeps "a window without a title" apart from "no window".
BOOL enumChildWindowsCallback(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<WindowSearch*>(lParam);
    if (!IsWindowVisible(window)) return TRUE;
    RECT rect{};
    if (!GetWindowRect(window, &rect) || rect.right - rect.left <= 0 || rect.bottom - rect.top <= 0) return TRUE;
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    bool ours = false;
    for (DWORD i = 0; i < search->count; ++i) ours = ours || search->ids[i] == owner;
    if (!ours) return TRUE;
    WCHAR title[kTitleUnits] = {};
    const int units = GetWindowTextW(window, title, kTitleUnits);
    // An unpaired surrogate in a title is turned into U+FFFD rather than losing the title.
    std::string text;
    if (!toUtf8(WideString(title, title + std::max(units, 0)), text)) {
        WideString mended(title, title + std::max(units, 0));
        for (char16_t& c : mended)
            if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        toUtf8(mended, text);
    }
    search->title = text;
    return FALSE;
}

void readChildOutput(ScanChild& child) {
    char buffer[kReadChunk];
    for (;;) {
        DWORD waiting = 0;
        // ReadFile would wait on an empty pipe, so it is called only when bytes are waiting and
        // asks for no more than those. A broken pipe fails the peek and ends the loop as well.
        if (!PeekNamedPipe(child.stdoutRead, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) return;
        DWORD got = 0;
        if (!ReadFile(child.stdoutRead, buffer, std::min(waiting, kReadChunk), &got, nullptr) || got == 0) return;
        for (DWORD i = 0; i < got; ++i) {
            const char byte = buffer[i];
            if (byte == '\n') {
                if (child.discardingLine)
                    child.discardingLine = false;
                else
                    noteScanOutputLine(child.lastLine, child.pendingLine);
                child.pendingLine.clear();
            } else if (child.pendingLine.size() < kLongestLine) {
                child.pendingLine.push_back(byte);
            } else {
                child.discardingLine = true;
            }
        }
    }
}

// With a job the figures cover the processes the child started too. A query that fails leaves
// zeros, which the caller's comparisons do not take for progress.
ProgressSample jobProgress(const ScanChild& child) {
    ProgressSample sample;
    if (child.job) {
        JOBOBJECT_BASIC_AND_IO_ACCOUNTING_INFORMATION info{};
        if (QueryInformationJobObject(child.job, JobObjectBasicAndIoAccountingInformation, &info, sizeof info,
                                      nullptr)) {
            sample.cpuTime = uint64_t(info.BasicInfo.TotalUserTime) + uint64_t(info.BasicInfo.TotalKernelTime);
            sample.bytesRead = info.IoInfo.ReadTransferCount;
        }
        return sample;
    }
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (GetProcessTimes(child.process, &creation, &exit, &kernel, &user))
        sample.cpuTime = fileTimeUnits(kernel) + fileTimeUnits(user);
    IO_COUNTERS io{};
    if (GetProcessIoCounters(child.process, &io)) sample.bytesRead = io.ReadTransferCount;
    return sample;
}

std::optional<std::string> findChildWindows(const ScanChild& child) {
    DWORD ids[kWindowPids] = {};
    DWORD count = 0;
    if (child.job) {
        // The list type has room for one id, so 63 more behind it make 64.
        struct {
            JOBOBJECT_BASIC_PROCESS_ID_LIST list;
            uintptr_t more[kWindowPids - 1];
        } room{};
        const BOOL listed = QueryInformationJobObject(child.job, JobObjectBasicProcessIdList, &room, sizeof room, nullptr);
        // With more than 64 processes the call fails, but the ids that fit have been filled in and
        // are used.
        if (listed || GetLastError() == ERROR_MORE_DATA) {
            count = std::min(room.list.NumberOfProcessIdsInList, kWindowPids);
            for (DWORD i = 0; i < count; ++i) ids[i] = DWORD(room.list.ProcessIdList[i]);
        }
    } else {
        ids[0] = GetProcessId(child.process);
        count = ids[0] ? 1 : 0;
    }
    if (count == 0) return std::nullopt;
    WindowSearch search{ids, count, std::nullopt};
    EnumWindows(enumChildWindowsCallback, reinterpret_cast<LPARAM>(&search));
    return search.title;
}

// 600000 gives "10 min", 90000 gives "90 s" and 1500 gives "2 s". The sum is widened so that
// adding 999 cannot overflow.
std::string formatDuration(uint32_t milliseconds) {
    if (milliseconds >= 60000 && milliseconds % 60000 == 0) return std::to_string(milliseconds / 60000) + " min";
    return std::to_string((uint64_t(milliseconds) + 999) / 1000) + " s";
}

// Each turn checks for a stop, looks for a window, samples progress about once a second, tests the
// limits and then waits briefly for the exit. A result that returns before a verdict is set keeps
// the default, unreadable.
ScanResult PluginScanner::scanOneFile(const std::string& path) {
    ScanResult result;
    if (!path.empty() && toWide(path).empty()) {
        result.detail = "its path could not be read exactly from the command line";
        return result;
    }
    ScanChild child;  // its release kills a child still running, however this ends
    if (!startScanChild(child, exePath, path)) {
        result.detail = "could not start the scan process";
        return result;
    }
    const int64_t start = scanClockNs();
    int64_t lastProgress = start;
    ProgressSample previous = jobProgress(child);
    // The first wait comes before the loop, so a file that is done at once needs no window search.
    if (waitTurn(child)) {
        judgeExit(child, path, result);
        return result;
    }
    int64_t lastSample = start;
    // Widened first: 20000 ms is 20000000000 ns, beyond 32 bits.
    const int64_t stallNs = int64_t(stallLimitMs) * 1000000;
    const int64_t loadNs = int64_t(loadLimitMs) * 1000000;
    for (;;) {
        if (stopFlag && stopFlag->load()) {
            killScanChild(child);
            result.detail = "the scan was stopped";
            result.stopped = true;
            return result;
        }
        const std::optional<std::string> window = findChildWindows(child);
        const int64_t now = scanClockNs();
        if (now - lastSample >= kSampleIntervalNs) {
            const ProgressSample sample = jobProgress(child);
            // A child showing a window is waiting on it, whatever it spends.
            if (!window) {
                const bool cpuGrew = sample.cpuTime >= previous.cpuTime + kCpuProgress;
                if (cpuGrew || sample.bytesRead > previous.bytesRead) lastProgress = now;
            }
            // Moves on even when nothing counted as progress, so small amounts do not add up: 100
            // ms of CPU time per sample stays below the 150 ms needed, however many samples pass.
            previous = sample;
            lastSample = now;
        }
        // Measured from the start and not moved by progress, so a child that stays busy is ended
        // as well.
        const bool loadLimitPassed = now - start >= loadNs;
        if (now - lastProgress >= stallNs || loadLimitPassed) {
            killScanChild(child);
            judgeTimeLimit(window, loadLimitPassed, *this, result);
            return result;
        }
        if (waitTurn(child)) {
            judgeExit(child, path, result);
            return result;
        }
    }
}
