#pragma once
// Starting a program through the shell and waiting for it: the launch the
// setup tool uses for regsvr32. The returned process handle is signalled when
// the program ends (platform/win/sync.h waits on it).
#include "platform/win/handles.h"
#include "platform/win/process_launch.h"  // GetExitCodeProcess, STILL_ACTIVE

struct HWND__;
struct HINSTANCE__;

constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x40;
constexpr DWORD SEE_MASK_NOASYNC = 0x100;
constexpr DWORD SEE_MASK_FLAG_NO_UI = 0x400;
constexpr int SW_HIDE = 0;

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    DWORD fMask;
    HWND__* hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE__* hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    void* hkeyClass;
    DWORD dwHotKey;
    HANDLE hIconOrMonitor;
    HANDLE hProcess;
};

// Runs lpFile with lpParameters split by Windows' command-line rules. FALSE
// with ERROR_FILE_NOT_FOUND when the program does not exist, or with the
// error of the failed start. hProcess is set only with SEE_MASK_NOCLOSEPROCESS.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
