/*
 * Formats a printf-style message and sends it to the debugger, keeping at most 191 characters and
 * the terminator.
 */
#include "asio_bridge/bridge_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/win/debug_output.h"

void bridgeLog(const char* format, ...) {
    char line[192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    OutputDebugStringA(line);
}
