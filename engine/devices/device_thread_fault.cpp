/*
 * Turns a failure caught around a pass into one numbered line, written out and also returned.
 */
#include "engine/devices/device_thread_fault.h"

#include "engine/base/console_line.h"

std::string containDeviceThreadFault(std::atomic<uint64_t>& containedFaults, const char* text, FILE* out) {
    // `fetch_add` gives the count before the addition, so the first fault is reported as 1.
    const uint64_t n = containedFaults.fetch_add(1) + 1;
    const std::string line = std::string("[AudioEngine] device thread: ") +
                             (text ? echoed(text) : std::string("an exception that is not a std::exception")) +
                             " escaped a pass - contained (" + std::to_string(n) + " this session); the thread goes on";
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    return line;
}
