// The usage text, printed untagged and unlogged when no command is recognised.
#include <cstdio>

#include "driver_setup/option_dispatch.h"

// Reached without arguments or with an unrecognised option. It only prints; the dispatcher chooses
// the exit code.
void printUsage() {
    // The exit codes listed here are a contract with callers: 50 is ERROR_NOT_SUPPORTED, which the
    // format commands return, and 3010 is the standard Win32 code for success with a restart
    // pending. Keep the text in step when a command returns something new.
    static const char* const lines[] = {
        "vocari-driversetup -- Vocari audio driver installer",
        "",
        "  --install     install or upgrade (same path; never deletes the device)",
        "  --uninstall   remove the device and unregister the ASIO bridge",
        "  --status      report what is installed. Read-only, no elevation needed",
        "  --diagnose-format",
        "                report what each bus endpoint stores and what the driver",
        "                actually supports. Writes NOTHING.",
        "  --set-endpoint-format [--force]",
        "                set every Vocari Bus CAPTURE endpoint to 48000 Hz / 2ch /",
        "                32-bit float. Buses already correct are left alone unless",
        "                --force is given. No elevation required.",
        "",
        "Exit codes: 0 ok, 3010 ok but restart required, 50 the format interface is",
        "not available on this Windows build, 1168 no Vocari Bus capture endpoint",
        "found, 1627 a bus did not end up at 48000, anything else is a Win32 error.",
    };
    // Each entry is passed as an argument, not as the format, so a percent sign in the text would
    // print as it is. Empty entries become blank lines.
    for (const char* line : lines) std::printf("%s\n", line);
    std::fflush(stdout);
}
