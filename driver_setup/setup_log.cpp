/*
 * Formats each message once, cuts it to the limit, prints it and appends the same text to a dated
 * log file. The file is opened and closed for every line, so no handle is held between messages.
 * Logging is best effort: with no usable TEMP folder or a file that will not open, the line still
 * reaches standard output.
 */
#include "driver_setup/setup_log.h"

#include <cstdarg>
#include <cstdio>

#include "common/file_size_signal.h"
#include "driver_setup/setup_text.h"
#include "platform/win/disk_files.h"
#include "platform/win/local_time.h"
#include "platform/win/process_env.h"
#include "platform/win/system_messages.h"

namespace {

constexpr DWORD kTempFolderLimit = 260;

// Cut to the limit in UTF-16 units, never through the middle of a pair.
std::string limited(const std::string& message) {
    WideString wide = widen(message);
    if (wide.size() <= kLogMessageLimit) return message;
    size_t keep = kLogMessageLimit;
    // A high surrogate as the last kept unit would lose its partner, so it is dropped too and 1022
    // units remain instead of 1023.
    if (wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
    return narrow(wide.substr(0, keep));
}

// The log file, or empty when TEMP is unset, empty or too long.
WideString logFilePath() {
    WCHAR folder[kTempFolderLimit];
    DWORD n = GetEnvironmentVariableW(u"TEMP", folder, kTempFolderLimit);
    // On success the count excludes the null; for a value that does not fit, it is the size
    // needed, so a count at or above the limit means the buffer cannot be used.
    if (n == 0 || n >= kTempFolderLimit) return u"";
    return WideString(folder, n) + u"/vocari-driversetup.log";
}

}  // namespace

void appendLog(const std::string& message) {
    WideString path = logFilePath();
    if (path.empty()) return;
    // Appends without denying sharing, so another process can have the log open at the same time.
    FILE* f = _wfsopen(path.c_str(), u"a, ccs=UTF-8", _SH_DENYNO);
    if (!f) return;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    FileSizeSignalHeld held;  // past a file size limit the line is lost, as on a full disk
    std::fprintf(f, "%04u-%02u-%02u %02u:%02u:%02u  %s\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                 message.c_str());
    std::fclose(f);
}

void logMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and the original is left for
    // the real formatting.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    text = limited(text);
    std::printf("[driversetup] %s\n", text.c_str());
    std::fflush(stdout);
    appendLog(text);
}

std::string systemMessageText(DWORD error) {
    WCHAR buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buffer,
                             512, nullptr);
    while (n > 0 && (buffer[n - 1] == u'\r' || buffer[n - 1] == u'\n')) --n;
    return narrow(WideString(buffer, n));
}

// The error comes in as a value, so callers must fetch GetLastError before any other call can
// overwrite it.
void logFailure(const char* step, DWORD error) {
    logMessage("FAILED %s: error %lu (0x%08lX) %s", step, (unsigned long)error, (unsigned long)error,
               systemMessageText(error).c_str());
}
