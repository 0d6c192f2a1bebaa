#pragma once
// The tool's messages: each goes to standard output with the "[driversetup] "
// tag and, dated, to vocari-driversetup.log in the folder TEMP names.
#include <string>

#include "platform/win/types.h"

// Longest message, in UTF-16 units; a longer one is cut.
constexpr size_t kLogMessageLimit = 1023;

// printf-style; %s arguments are UTF-8 text.
void logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends one dated line (without the tag) to the log file, if there is one.
void appendLog(const std::string& message);
// "FAILED <step>: error <n> (0x<n>) <system text>" for a failed Windows call.
void logFailure(const char* step, DWORD error);
// Windows' text for an error number without trailing line ends; empty when it has none.
std::string systemMessageText(DWORD error);
