#pragma once
// Containment of a failure that escaped a device-thread pass: count it and
// say so on standard error; the thread goes on with its next pass.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// text: the exception's what(), or null when it was not a std::exception.
// Returns the line written (without its line end).
std::string containDeviceThreadFault(std::atomic<uint64_t>& containedFaults, const char* text, FILE* out = stderr);

// Runs one pass; anything it throws is contained. True when it ran through.
template <typename Pass>
bool runContainedPass(std::atomic<uint64_t>& containedFaults, Pass&& pass, FILE* out = stderr) {
    try {
        pass();
        return true;
    } catch (const std::exception& e) {
        containDeviceThreadFault(containedFaults, e.what(), out);
    } catch (...) {
        containDeviceThreadFault(containedFaults, nullptr, out);
    }
    return false;
}
