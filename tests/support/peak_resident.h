#pragma once
// The process's resident size and its peak, for tests that hold a request to
// the memory it may cost: reset the peak, make the request, read the peak.
#include <fstream>
#include <string>

inline long statusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

// The process's peak resident size in kB since the last reset of the peak.
inline long peakResidentKb() { return statusKb("VmHWM:"); }
// The process's resident size in kB now.
inline long residentKb() { return statusKb("VmRSS:"); }

inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
