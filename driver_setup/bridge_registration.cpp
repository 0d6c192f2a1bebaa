/*
 * Runs the system's regsvr32 hidden on the bridge library and turns its exit code into a bool. The
 * program path is built from the system folder, the process is launched through the shell, and the
 * wait for it is bounded by kRegsvr32WaitMs. A missing bridge file ends the work early as a
 * success, so callers need no check of their own.
 */
#include "driver_setup/bridge_registration.h"

#include "driver_setup/driver_setup.h"
#include "driver_setup/setup_log.h"
#include "driver_setup/setup_text.h"
#include "platform/win/shell_execute.h"
#include "platform/win/sync.h"
#include "platform/win/system_folder.h"

namespace {

constexpr UINT kSystemFolderLimit = 260;
constexpr DWORD kRegsvr32WaitMs = 60000;

std::string regsvr32Path() {
    WCHAR folder[kSystemFolderLimit] = {};
    UINT n = GetSystemDirectoryW(folder, kSystemFolderLimit);
    // A buffer that is too small makes the call return the size it needs, so a count at or over
    // the limit means the folder was not filled in.
    if (n == 0 || n >= kSystemFolderLimit) return "";
    return narrow(WideString(folder, n)) + "/regsvr32.exe";
}

}  // namespace

bool registerAsioBridge(const std::string& bridgePath, bool unregister) {
    if (!isPlainFile(bridgePath)) {
        logMessage("ASIO bridge not present, skipping (%s)", bridgePath.c_str());
        return true;
    }
    WideString program = widen(regsvr32Path());
    // The quotes keep a path with spaces as one argument: unregistering C:\A B\x.dll gives /u /s
    // "C:\A B\x.dll".
    WideString parameters = widen(std::string(unregister ? "/u /s" : "/s") + " \"" + bridgePath + "\"");
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS is what fills hProcess for the wait below; the handle is then ours to close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = u"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || !info.hProcess) {
        logFailure("launch regsvr32", GetLastError());
        return false;
    }
    // A regsvr32 that hangs is left running; its exit code then reads as still active.
    WaitForSingleObject(info.hProcess, kRegsvr32WaitMs);
    DWORD code = 1;
    // An exit code that cannot be read counts as a failure, since 0 alone means success.
    if (!GetExitCodeProcess(info.hProcess, &code)) code = 1;
    CloseHandle(info.hProcess);
    if (code == 0) {
        logMessage("ASIO bridge %s", unregister ? "unregistered" : "registered");
        return true;
    }
    logMessage("regsvr32 %s returned %lu", unregister ? "/u" : "", (unsigned long)code);
    return false;
}
