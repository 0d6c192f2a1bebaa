/*
 * Starts a scan child in a job of its own with its standard output on a pipe, and ends it when its
 * record is released. A failed start leaves whatever was opened in the record, so the same release
 * covers it.
 */
#include "engine/plugins/scan_child.h"

#include "engine/plugins/plugin_scanner.h"
#include "engine/plugins/worker_launch.h"
#include "platform/win/jobs.h"
#include "platform/win/process_launch.h"

ScanChild::~ScanChild() {
    if (process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        if (job) {
            TerminateJobObject(job, 1);
        } else {
            TerminateProcess(process, 1);
        }
        WaitForSingleObject(process, 5000);
    }
    if (job) CloseHandle(job);
    if (process) CloseHandle(process);
    if (stdoutRead) CloseHandle(stdoutRead);
}

bool PluginScanner::startScanChild(ScanChild& child, const std::string& programPath, const std::string& pluginPath) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&child.stdoutRead, &writeEnd, &inheritable, 0)) {
        child.stdoutRead = nullptr;
        return false;
    }
    // Both ends were created inheritable; only the write end is meant for the child.
    SetHandleInformation(child.stdoutRead, HANDLE_FLAG_INHERIT, 0);
    child.job = createWorkerJob(true);
    const WideString line = buildWorkerCommandLine(programPath, "--scan-plugin", {pluginPath});
    HANDLE process = nullptr;
    const bool started = launchInJob(line, child.job, writeEnd, nullptr, process);
    // While this copy stays open the pipe would not break when the child exits.
    CloseHandle(writeEnd);
    child.process = process;
    return started;
}
