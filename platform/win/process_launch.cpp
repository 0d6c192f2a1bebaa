#include "platform/win/process_launch.h"

#include "platform/win/disk_files.h"
#include "platform/win/child_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/win/process_env.h"
#include "platform/win/process_object.h"
#include "platform/win/processes.h"
#include "platform/win/text.h"
#include "platform/win/thread_io_wait.h"

struct PROC_THREAD_ATTRIBUTE_LIST {
    DWORD capacity;
    DWORD handleCount;
    HANDLE handles[8];
};

namespace {

std::mutex reapLock;
std::vector<pid_t>& unreapedChildren() {
    static std::vector<pid_t> pids;
    return pids;
}

// Children whose handles closed before they ended are collected here, so no
// zombie outlives a later launch.
void reapClosedChildren() {
    std::lock_guard<std::mutex> lock(reapLock);
    auto& pids = unreapedChildren();
    for (size_t i = 0; i < pids.size();) {
        if (waitpid(pids[i], nullptr, WNOHANG) != 0) {
            pids[i] = pids.back();
            pids.pop_back();
        } else {
            ++i;
        }
    }
}

uint32_t exitCodeFromStatus(int status, bool killed, uint32_t killCode) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (killed) return killCode;
    switch (WTERMSIG(status)) {
        case SIGSEGV:
        case SIGBUS:
            return 0xC0000005u;
        case SIGILL:
            return 0xC000001Du;
        case SIGFPE:
            return 0xC0000094u;
        default:
            return 1;
    }
}

std::string narrowArgument(const WideString& wide) {
    const int need = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (need <= 1) return {};
    std::string text(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, text.data(), need, nullptr, nullptr);
    text.resize(static_cast<size_t>(need - 1));
    return text;
}

int pipeFd(HANDLE h) {
    auto* pipe = dynamic_cast<PipeObject*>(h);
    return pipe ? pipe->fd : -1;
}


// The descriptor of a standard handle the child may inherit, or -1.
int passedHandle(STARTUPINFOW* startup, DWORD flags, HANDLE handle) {
    const int fd = pipeFd(handle);
    // A handle list names the only handles the child may inherit.
    if (!(flags & EXTENDED_STARTUPINFO_PRESENT) || fd < 0) return fd;
    const auto* list = reinterpret_cast<STARTUPINFOEXW*>(startup)->lpAttributeList;
    for (DWORD i = 0; list && i < list->handleCount; ++i)
        if (list->handles[i] == handle) return fd;
    return -1;
}

// Starts the child in the small first program, which waits there until it is
// started, so nothing of its own runs before it has joined its job. The
// creator keeps the write end of the gate and the read end of the replies.
pid_t spawnSuspended(const std::vector<std::string>& args, ChildStartDescriptors descriptors, int& gateWrite,
                     int& replyRead) {
    int gate[2], reply[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return -1;
    if (pipe2(reply, O_CLOEXEC) != 0) {
        close(gate[0]);
        close(gate[1]);
        return -1;
    }
    descriptors.command = gate[0];
    descriptors.reply = reply[1];
    const pid_t pid = spawnChildStart(args, descriptors, false);
    close(gate[0]);
    close(reply[1]);
    if (pid < 0) {
        close(gate[1]);
        close(reply[0]);
        return -1;
    }
    gateWrite = gate[1];
    replyRead = reply[0];
    return pid;
}

}  // namespace

ProcessObject::ProcessObject(pid_t pid, int pidfd, bool ourChild, int startGate)
    : pid(pid), pidfd(pidfd), ourChild(ourChild), startGate(startGate) {}

ProcessObject::~ProcessObject() {
    closeGate();
    if (pidfd >= 0) close(pidfd);
    if (ourChild && !exited()) {
        std::lock_guard<std::mutex> lock(reapLock);
        unreapedChildren().push_back(pid);
    }
}

bool ProcessObject::exited() {
    if (done.load(std::memory_order_acquire)) return true;
    if (ourChild) return collectNow(false);
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
    } else if (::kill(pid, 0) == 0 || errno != ESRCH) {
        return false;
    }
    done.store(true, std::memory_order_release);
    return true;
}

// The reap lock only ever guards a wait that returns at once: a reap that
// blocked under it stalled every other child's exit watch (and every launch)
// for as long as one child took to become collectable.
bool ProcessObject::collectNow(bool givenUpWhenGone) {
    std::lock_guard<std::mutex> lock(reapLock);
    if (done.load(std::memory_order_acquire)) return true;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0 || (got < 0 && !givenUpWhenGone)) return false;
    if (got == pid) exitCode.store(exitCodeFromStatus(status, killed.load(), killCode.load()));
    done.store(true, std::memory_order_release);
    return true;
}

// Blocks until the child can be collected, without collecting it and with no
// lock held. Through the pidfd, so a number that was collected meanwhile and
// given to another process is never waited on.
void ProcessObject::awaitCollectable() {
    if (pidfd >= 0) {
        siginfo_t info{};
        int waited;
        while ((waited = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
        }
        if (waited == 0 || errno == ECHILD) return;
    }
    // No pidfd to wait on: the caller looks again shortly.
    usleep(1000);
}

// A child's pidfd is readable at its exit, a moment before it can be
// collected; on a loaded machine that moment outlasted a short poll, and the
// handle closed on a child left as a zombie. An exited child of ours is
// therefore collected with a wait that returns as soon as it can be.
bool ProcessObject::collectExited() {
    if (!ourChild) return exited();
    while (!collectNow(true)) awaitCollectable();
    return true;
}

bool ProcessObject::waitAcquire(DWORD milliseconds) {
    if (exited()) return true;
    // Another process's zero wait has its answer already (exited() polled its
    // pidfd): hosting children make one on their parent before every block,
    // and a second poll would only cost another kernel call.
    if (milliseconds == 0 && !ourChild) return false;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds);
        int ready = 0;
        while ((ready = poll(&p, 1, timeout)) < 0 && errno == EINTR) {
        }
        // A live child answers a zero wait at once.
        if (ready != 1) return exited();
        return collectExited();
    }
    for (DWORD waited = 0; milliseconds == INFINITE || waited < milliseconds; ++waited) {
        if (exited()) return true;
        usleep(1000);
    }
    return exited();
}

bool ProcessObject::start() {
    if (startGate < 0) return false;
    const char command = 'S';
    const bool ok = write(startGate, &command, 1) == 1;
    closeGate();
    return ok;
}

bool ProcessObject::joinGroup(pid_t group) {
    if (startGate < 0 || gateReply < 0) return false;
    char command[1 + sizeof group] = {'G'};
    std::memcpy(command + 1, &group, sizeof group);
    if (write(startGate, command, sizeof command) != static_cast<ssize_t>(sizeof command)) return false;
    char joined = 0;
    ssize_t got;
    do {
        got = read(gateReply, &joined, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 && joined == 1;
}

void ProcessObject::closeGate() {
    if (startGate >= 0) close(startGate);
    if (gateReply >= 0) close(gateReply);
    startGate = -1;
    gateReply = -1;
}

void ProcessObject::kill(UINT code) {
    killCode.store(code);
    killed.store(true);
    // Through the descriptor, a process opened by id that has ended and had
    // its number taken over is never the one killed.
    if (pidfd >= 0)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else
        ::kill(pid, SIGKILL);
    closeGate();
}

PipeObject::~PipeObject() { close(fd); }

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD, SIZE_T* size) {
    if (!size || count != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!list || *size < sizeof(PROC_THREAD_ATTRIBUTE_LIST)) {
        *size = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    new (list) PROC_THREAD_ATTRIBUTE_LIST{count, 0, {}};
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD, DWORD_PTR attribute, void* value,
                               SIZE_T size, void*, SIZE_T*) {
    const SIZE_T count = size / sizeof(HANDLE);
    if (!list || attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST || !value || count == 0 || count > 8 ||
        size % sizeof(HANDLE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const HANDLE* handles = static_cast<const HANDLE*>(value);
    for (SIZE_T i = 0; i < count; ++i) list->handles[i] = handles[i];
    list->handleCount = static_cast<DWORD>(count);
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    if (list) list->~PROC_THREAD_ATTRIBUTE_LIST();
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                    BOOL inheritHandles, DWORD flags, void*, LPCWSTR currentDirectory, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* info) {
    reapClosedChildren();
    if (applicationName || !commandLine || !commandLine[0] || !startup || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(commandLine, &count);
    if (!wide || count < 1) {
        if (wide) LocalFree(wide);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(narrowArgument(wide[i]));
    LocalFree(wide);
    if (args[0].empty() || access(args[0].c_str(), X_OK) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const std::string folder = currentDirectory ? narrowArgument(currentDirectory) : std::string();
    args.insert(args.begin(), {"--child", folder});

    const bool useStd = (startup->dwFlags & STARTF_USESTDHANDLES) != 0;
    const bool passes = useStd && inheritHandles;
    const int outFd = passes ? passedHandle(startup, flags, startup->hStdOutput) : -1;
    const int errFd = passes ? passedHandle(startup, flags, startup->hStdError) : -1;
    int gateWrite = -1, replyRead = -1;
    const pid_t pid =
        spawnSuspended(args, ChildStartDescriptors{-1, -1, useStd, outFd, errFd}, gateWrite, replyRead);
    if (pid < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto* process = new ProcessObject(pid, pidfd, true, gateWrite);
    process->gateReply = replyRead;
    if (!(flags & CREATE_SUSPENDED)) process->start();
    info->hProcess = process;
    info->hThread = new ThreadObject(process);
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    auto* p = dynamic_cast<ProcessObject*>(process);
    if (!p || !p->ourChild) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!p->exited()) p->kill(exitCode);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    auto* p = dynamic_cast<ProcessObject*>(process);
    if (!p || !exitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = p->exited() ? p->exitCode.load() : STILL_ACTIVE;
    return TRUE;
}

DWORD GetProcessId(HANDLE process) {
    auto* p = dynamic_cast<ProcessObject*>(process);
    return p ? static_cast<DWORD>(p->pid) : 0;
}

HANDLE openRealProcessForWait(DWORD processId) {
    const pid_t pid = static_cast<pid_t>(processId);
    const int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pidfd < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new ProcessObject(pid, pidfd, false, -1);
}

BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, SECURITY_ATTRIBUTES*, DWORD) {
    int fds[2];
    if (!readPipe || !writePipe || pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *readPipe = new PipeObject(fds[0]);
    *writePipe = new PipeObject(fds[1]);
    return TRUE;
}

// Descriptors are never inherited through exec here; a child receives only
// what CreateProcessW passes it, so the inherit flag has nothing to change.
BOOL SetHandleInformation(HANDLE object, DWORD, DWORD) {
    if (!object || object == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void*) {
    if (isDiskFile(file)) return readDiskFile(file, buffer, toRead, read);
    const int fd = pipeFd(file);
    if (fd < 0 || !buffer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!awaitReadableUnlessCancelled(fd)) {
        if (read) *read = 0;
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    ssize_t got;
    do {
        got = ::read(fd, buffer, toRead);
    } while (got < 0 && errno == EINTR);
    if (read) *read = got > 0 ? static_cast<DWORD>(got) : 0;
    if (got <= 0) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, void*, DWORD, DWORD* read, DWORD* available, DWORD*) {
    const int fd = pipeFd(pipe);
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int bytes = 0;
    ioctl(fd, FIONREAD, &bytes);
    if (read) *read = 0;
    if (available) *available = static_cast<DWORD>(bytes);
    if (bytes == 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
    return TRUE;
}
