// ShellExecuteExW of platform/win/shell_execute.h: the program is started as
// CreateProcessW starts one (never through a shell), with the parameters
// joined behind the quoted program name exactly as they were given.
#include "platform/win/shell_execute.h"

#include <sys/stat.h>

#include "platform/sim/sim_text.h"

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    struct stat st{};
    if (::stat(simUtf8Of(info->lpFile).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    WideString line = u"\"" + WideString(info->lpFile) + u"\"";
    if (info->lpParameters && *info->lpParameters) line += u" " + WideString(info->lpParameters);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, info->lpDirectory, &startup,
                        &started))
        return FALSE;
    CloseHandle(started.hThread);
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = started.hProcess;
    else CloseHandle(started.hProcess);
    return TRUE;
}
