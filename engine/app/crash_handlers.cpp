#include "engine/app/crash_handlers.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/hex_digits.h"
#include "engine/base/console_line.h"
#include "platform/win/process_env.h"
#include "platform/win/std_handles.h"

namespace {

constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x40;
constexpr DWORD kPathUnits = 260;
constexpr char kEngineDumpName[] = "engine-crash.dmp";
// "engine-crash-" + a worker mode + ".dmp", with room to spare.
constexpr size_t kDumpNameRoom = 64;
// " (process " + a process id + ")".
constexpr size_t kProcessNoteRoom = 32;

// The dump's name, fixed before any fault so that the handler only reads it.
// Plain ASCII, so the wide name is the same units.
char g_dumpName[kDumpNameRoom] = "engine-crash.dmp";
size_t g_dumpNameLength = sizeof kEngineDumpName - 1;
// Which child the FATAL line speaks for: the dump of its mode holds only the
// last crash, so the console keeps each one's process id. Empty for the engine.
char g_processNote[kProcessNoteRoom] = "";
size_t g_processNoteLength = 0;

// Folder of the executable (with its separator) into buf; 0 units when unknown.
// Never writes past the 260-unit buffer and never shortens the dump's name.
bool dumpPath(WCHAR (&buf)[kPathUnits]) {
    const DWORD got = GetModuleFileNameW(nullptr, buf, kPathUnits);
    DWORD keep = 0;
    if (got > 0 && got < kPathUnits) {
        for (DWORD i = got; i > 0; --i) {
            if (buf[i - 1] == u'\\' || buf[i - 1] == u'/') {
                keep = i;
                break;
            }
        }
    }
    if (keep + g_dumpNameLength + 1 > kPathUnits) return false;
    for (size_t i = 0; i < g_dumpNameLength; ++i) buf[keep + i] = WCHAR(g_dumpName[i]);
    buf[keep + g_dumpNameLength] = 0;
    return true;
}

// The filter runs inside a fault handler, possibly while this very thread held
// stdio's lock or was inside the allocator: it prints by plain descriptor writes.
void printToStderr(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

template <size_t N>
void printToStderr(const char (&text)[N]) {
    printToStderr(text, N - 1);
}

// "[vocari-engine] FATAL SEH 0x%08X — writing <dump name>\n", a child's
// process note before the line end, built in place.
void printFatalLine(DWORD code) {
    static constexpr char kHead[] = "[vocari-engine] FATAL SEH 0x";
    static constexpr char kWriting[] = " \u2014 writing ";
    constexpr size_t kCodeDigits = 8;
    char line[sizeof kHead - 1 + kCodeDigits + sizeof kWriting - 1 + kDumpNameRoom + kProcessNoteRoom + 1];
    size_t at = 0;
    std::memcpy(line, kHead, sizeof kHead - 1);
    at += sizeof kHead - 1;
    writeHexDigits(code, line + at, kCodeDigits);
    at += kCodeDigits;
    std::memcpy(line + at, kWriting, sizeof kWriting - 1);
    at += sizeof kWriting - 1;
    std::memcpy(line + at, g_dumpName, g_dumpNameLength);
    at += g_dumpNameLength;
    std::memcpy(line + at, g_processNote, g_processNoteLength);
    at += g_processNoteLength;
    line[at++] = '\n';
    printToStderr(line, at);
}

// "[vocari-engine] cannot write <dump name> (err=<n>)\n", built in place: the
// FATAL line promised a dump that is not there.
void printNotWrittenLine(DWORD error) {
    static constexpr char kHead[] = "[vocari-engine] cannot write ";
    static constexpr char kError[] = " (err=";
    constexpr size_t kErrorDigits = 10;  // a DWORD in decimal
    char line[sizeof kHead - 1 + kDumpNameRoom + sizeof kError - 1 + kErrorDigits + 2];
    size_t at = 0;
    std::memcpy(line, kHead, sizeof kHead - 1);
    at += sizeof kHead - 1;
    std::memcpy(line + at, g_dumpName, g_dumpNameLength);
    at += g_dumpNameLength;
    std::memcpy(line + at, kError, sizeof kError - 1);
    at += sizeof kError - 1;
    char digits[kErrorDigits];
    size_t count = 0;
    do {
        digits[count++] = char('0' + error % 10);
        error /= 10;
    } while (error);
    while (count) line[at++] = digits[--count];
    line[at++] = ')';
    line[at++] = '\n';
    printToStderr(line, at);
}

}  // namespace

void installCrashHandlers() {
    _mm_setcsr(_mm_getcsr() | kFlushToZero);
    _mm_setcsr(_mm_getcsr() | kDenormalsAreZero);
    std::set_terminate(onTerminate);
    SetUnhandledExceptionFilter(onUnhandledException);
}

void nameChildCrashDump(const char* mode) {
    // The modes are the worker options' own short words: the name always fits.
    const int length = std::snprintf(g_dumpName, sizeof g_dumpName, "engine-crash-%s.dmp", mode);
    g_dumpNameLength = std::min(size_t(length), sizeof g_dumpName - 1);
    const int noteLength = std::snprintf(g_processNote, sizeof g_processNote, " (process %lu)",
                                         static_cast<unsigned long>(GetCurrentProcessId()));
    g_processNoteLength = std::min(size_t(noteLength), sizeof g_processNote - 1);
}

void onTerminate() { reportTerminateAndAbort(); }

void reportTerminateAndAbort() {
    std::exception_ptr current = std::current_exception();
    if (!current) {
        std::fputs("[vocari-engine] TERMINATE: direct terminate (no active exception)\n", stderr);
    } else {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            printErrLine(std::string("[vocari-engine] TERMINATE: uncaught exception: ") + e.what());
        } catch (...) {
            std::fputs("[vocari-engine] TERMINATE: uncaught non-std exception\n", stderr);
        }
    }
    current = nullptr;
    std::fflush(stderr);
    std::abort();
}

LONG onUnhandledException(EXCEPTION_POINTERS* pointers) { return writeCrashDump(pointers); }

LONG writeCrashDump(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
    printFatalLine(code);
    WCHAR path[kPathUnits];
    if (!dumpPath(path)) {
        printNotWrittenLine(ERROR_FILENAME_EXCED_RANGE);
        return EXCEPTION_EXECUTE_HANDLER;
    }
    HANDLE file = createDumpFileW(path);
    if (file == INVALID_HANDLE_VALUE) {
        printNotWrittenLine(GetLastError());
        return EXCEPTION_EXECUTE_HANDLER;
    }
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), pointers, FALSE};
    const BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                           MiniDumpWithIndirectlyReferencedMemory, &info, nullptr, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (written) printToStderr("[vocari-engine] minidump written\n");
    else printNotWrittenLine(error);
    return EXCEPTION_EXECUTE_HANDLER;
}
