/*
 * Starts worker processes on Windows and ties their lifetime to a job object. A command line is
 * built from UTF-8 parts with each argument quoted, then handed to the launcher, which creates the
 * process suspended, puts it in the job and only then lets it run. An empty string or null handle
 * reports failure, and the launcher refuses an empty command line, so a failed build can be passed
 * straight on. One job shared by the process is created on first request and closed once, under a
 * mutex.
 */
#include "engine/plugins/worker_launch.h"

#include <memory>
#include <mutex>

#include "engine/base/text_env.h"
#include "platform/win/jobs.h"
#include "platform/win/process_env.h"
#include "platform/win/process_launch.h"

namespace {

constexpr DWORD kPathUnits = 32768;

// Deletes an initialised attribute list and frees its storage.
struct AttributeList {
    std::unique_ptr<char[]> storage;
    bool initialised = false;
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get()); }
    ~AttributeList() {
        if (initialised) DeleteProcThreadAttributeList(get());
    }
};

}  // namespace

std::string engineExePath() {
    std::unique_ptr<WCHAR[]> buffer(new WCHAR[kPathUnits]);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.get(), kPathUnits);
    // A result equal to the buffer size means the path was cut short, so it counts as a failure
    // just like 0.
    if (length == 0 || length >= kPathUnits) return {};
    std::string path;
    if (!toUtf8(WideString(buffer.get(), length), path)) return {};
    return path;
}

// Backslashes are held back until the next character shows whether they must be doubled, because
// Windows argument parsing treats them specially only before a quote.
WideString quoteCommandLineArgument(const WideString& text) {
    WideString out(1, u'"');
    size_t backslashes = 0;
    for (const WCHAR c : text) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Doubles the run and adds one more to escape the quote itself: two backslashes and a
            // quote become five backslashes and a quote.
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        out.push_back(c);
        backslashes = 0;
    }
    out.append(backslashes * 2, u'\\');
    out.push_back(u'"');
    return out;
}

WideString buildWorkerCommandLine(const std::string& programPath, const std::string& option,
                                  const std::vector<std::string>& arguments) {
    const WideString program = toWide(programPath);
    if (program.empty()) return {};
    WideString line = quoteCommandLineArgument(program);
    line.push_back(u' ');
    // The option goes in unquoted, so it must hold no spaces or quotes.
    line += toWide(option);
    for (const std::string& argument : arguments) {
        const WideString wide = toWide(argument);
        // An argument that is empty to begin with is kept as "", but one that becomes empty in
        // conversion fails the whole line.
        if (!argument.empty() && wide.empty()) return {};
        line.push_back(u' ');
        line += quoteCommandLineArgument(wide);
    }
    return line;
}

HANDLE createWorkerJob(bool dieOnUnhandledException) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (dieOnUnhandledException)
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// On success the caller owns the process handle and must close it; on failure it is null. Output
// handles must be inheritable, and either may be null.
bool launchInJob(const WideString& commandLine, HANDLE job, HANDLE standardOutput, HANDLE standardError,
                 HANDLE& process) {
    process = nullptr;
    if (commandLine.empty()) return false;
    SIZE_T listBytes = 0;
    // This call is expected to fail: with no list given it only reports the bytes needed for one
    // attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    AttributeList list;
    list.storage.reset(new char[listBytes]);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    // The list names each passed handle once: the same pipe may serve both.
    HANDLE passed[2] = {};
    DWORD passedCount = 0;
    for (HANDLE handle : {standardOutput, standardError})
        if (handle && (passedCount == 0 || passed[0] != handle)) passed[passedCount++] = handle;
    const bool inherits = passedCount > 0;
    if (inherits) {
        if (!InitializeProcThreadAttributeList(list.get(), 1, 0, &listBytes)) return false;
        list.initialised = true;
        // The list keeps a pointer to the array rather than a copy, so the array must outlive the
        // process creation.
        if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed,
                                       passedCount * sizeof(HANDLE), nullptr, nullptr))
            return false;
        startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        startup.lpAttributeList = list.get();
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = standardOutput;
        startup.StartupInfo.hStdError = standardError;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // CreateProcessW may write into its command line, so it gets a private copy.
    WideString mutableLine = commandLine;
    PROCESS_INFORMATION info{};
    const BOOL created = CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, inherits ? TRUE : FALSE, flags,
                                        nullptr, nullptr, &startup.StartupInfo, &info);
    if (list.initialised) {
        DeleteProcThreadAttributeList(list.get());
        // Clearing the flag keeps the destructor from deleting the list a second time.
        list.initialised = false;
    }
    if (!created) return false;
    // A child outside its job would outlive the engine and escape every kill,
    // so one that cannot join is ended before it has run anything.
    if (job && !AssignProcessToJobObject(job, info.hProcess)) {
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, 5000);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return false;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    process = info.hProcess;
    return true;
}

namespace {
std::mutex workerJobMutex;
HANDLE workerJob = nullptr;
bool workerJobTried = false;
}  // namespace

HANDLE sharedWorkerJob() {
    std::lock_guard<std::mutex> lock(workerJobMutex);
    // Creation is tried once: a failure stays null for later callers, and so does the handle after
    // the job has been ended.
    if (!workerJobTried) workerJob = createWorkerJob(false);
    workerJobTried = true;
    return workerJob;
}

void endSharedWorkerJob() {
    std::lock_guard<std::mutex> lock(workerJobMutex);
    workerJobTried = true;
    // Kill-on-close: the last handle takes every member still in the job with it.
    if (workerJob) CloseHandle(workerJob);
    workerJob = nullptr;
}
