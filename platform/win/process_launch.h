#pragma once
// Starting child processes the Windows way: one command line that the child
// splits by Windows' rules, created suspended so it can join a job before it
// runs any code of its own, inheriting at most the handles passed as its
// standard output and error. Anonymous pipes provide those handles.
#include "platform/win/handles.h"
#include "platform/win/sync.h"
#include "platform/win/threads.h"

using DWORD_PTR = uintptr_t;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

struct STARTUPINFOW {
    DWORD cb;
    DWORD dwFlags;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROC_THREAD_ATTRIBUTE_LIST;
using LPPROC_THREAD_ATTRIBUTE_LIST = PROC_THREAD_ATTRIBUTE_LIST*;

struct STARTUPINFOEXW {
    STARTUPINFOW StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr DWORD_PTR PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x00020002;
constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD ERROR_BROKEN_PIPE = 109;

// list null asks for the size (FALSE, ERROR_INSUFFICIENT_BUFFER, *size set).
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attributeCount, DWORD flags,
                                       SIZE_T* size);
// Only PROC_THREAD_ATTRIBUTE_HANDLE_LIST is known; value points at `size` bytes of HANDLEs.
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, void* value,
                               SIZE_T size, void* previousValue, SIZE_T* returnSize);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list);

// The program is the first token of commandLine (applicationName must be null).
// Handles listed in an attribute list, or the standard handles when inheritance
// is on, are the only ones the child keeps. A suspended child runs nothing of
// its own until ResumeThread; it dies unstarted if its creator ends first.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
DWORD GetProcessId(HANDLE process);

BOOL CreatePipe(HANDLE* readPipe, HANDLE* writePipe, SECURITY_ATTRIBUTES* attributes, DWORD size);
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);
// Pipes only. FALSE with ERROR_BROKEN_PIPE once every write end has closed,
// and with ERROR_OPERATION_ABORTED when CancelSynchronousIo cut its wait short.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
// Bytes ready to read without waiting (the peek of a pipe).
BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, DWORD* available, DWORD* leftThisMessage);
