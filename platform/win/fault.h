#pragma once
// Structured exceptions as this platform delivers them: fatal signals
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE) reach the unhandled-exception filter with
// Windows status codes, and a crash dump in the project's own format can be
// written from inside the filter (async-signal-safe: no allocation, no locks).
#include "platform/win/handles.h"

constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    DWORD NumberParameters;
    uintptr_t ExceptionInformation[15];
};
struct CONTEXT;
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS*);

// __try/__except on this platform: `body(context)` runs, and a fault it raises
// on the calling thread (SIGSEGV, SIGBUS, SIGILL, SIGFPE) first reaches
// `filter` with its record: ExceptionAddress is the faulting instruction, and
// an access violation carries two parameters (0 read or 1 write, then the
// address it touched). EXCEPTION_EXECUTE_HANDLER brings control back here:
// FALSE with the code in *code, the frames of body abandoned without their
// destructors, as a handled fault leaves them. EXCEPTION_CONTINUE_SEARCH hands
// the fault on to the unhandled-exception filter. Language-level exceptions
// thrown by body pass through untouched. TRUE when body returned normally.
using GUARDED_ROUTINE = void (*)(void* context);
using GUARD_FILTER = LONG (*)(EXCEPTION_POINTERS* pointers, void* context);
BOOL runGuarded(GUARDED_ROUTINE body, void* context, GUARD_FILTER filter, DWORD* code);

// Installs the filter for the whole process (replacing the previous one) and
// returns the previous one. After the filter runs, the process ends.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Dump writing, usable from inside the filter.
constexpr DWORD MiniDumpWithIndirectlyReferencedMemory = 0x40;
struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    EXCEPTION_POINTERS* ExceptionPointers;
    BOOL ClientPointers;
};
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
// Creates a file for the dump, not shared: a fresh file that then takes the
// path's name, replacing whatever was there (an older dump, a link, a pipe)
// without opening or writing through it. INVALID_HANDLE_VALUE on failure,
// with the last error set (a folder in the way is ERROR_ACCESS_DENIED).
HANDLE createDumpFileW(LPCWSTR path);
HANDLE GetCurrentProcess();
// Writes the project's dump format: a header (magic "VOCARI-DUMP 1", status
// code, fault address, thread and process ids, dump type) and the memory map.
// FALSE, with the last error set, when a write fails (ERROR_DISK_FULL).
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, DWORD dumpType,
                       const MINIDUMP_EXCEPTION_INFORMATION* exception, const void* userStreams,
                       const void* callback);
