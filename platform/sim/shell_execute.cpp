// ShellExecuteExW and GetExitCodeProcess of platform/win/shell_execute.h: the
// program is started with posix_spawn (never a shell) and its parameters are
// split by Windows' command-line rules; a reaper thread waits for the child
// and signals the process handle when it ends.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/sim/sim_text.h"
#include "platform/win/process_env.h"
#include "platform/win/shell_execute.h"
#include "platform/win/sync.h"

extern char** environ;

namespace {

class ProcessObject final : public WaitableObject {
public:
    bool isSignalled() const override { return exited; }
    bool exited = false;  // changed under the wait lock
    DWORD exitCode = STILL_ACTIVE;
};

// The parameters as separate arguments; a placeholder program name goes
// first, as the first word of a command line is split by other rules.
std::vector<std::string> splitParameters(LPCWSTR parameters) {
    std::vector<std::string> out;
    if (!parameters || !*parameters) return out;
    WideString line = u"x " + WideString(parameters);
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(line.c_str(), &count);
    if (!words) return out;
    for (int i = 1; i < count; ++i) out.push_back(simUtf8Of(words[i]));
    LocalFree(words);
    return out;
}

void reap(pid_t pid, ProcessObject* process) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    DWORD code = WIFEXITED(status) ? DWORD(WEXITSTATUS(status)) : DWORD(128 + WTERMSIG(status));
    changeWaitState([&] {
        process->exitCode = code;
        process->exited = true;
    });
    process->releaseRef();
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->hProcess = nullptr;
    std::string file = simUtf8Of(info->lpFile);
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::vector<std::string> args = splitParameters(info->lpParameters);
    args.insert(args.begin(), file);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        SetLastError(rc == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    auto* process = new ProcessObject();
    process->retain();  // the reaper's reference
    std::thread(reap, pid, process).detach();
    if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = process;
    else process->releaseRef();
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    auto* p = dynamic_cast<ProcessObject*>(process);
    if (!p || !exitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD code = STILL_ACTIVE;
    changeWaitState([&] { code = p->exitCode; });
    *exitCode = code;
    return TRUE;
}
