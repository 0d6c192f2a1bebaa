#pragma once
// The process's peak resident size, for tests that hold a request to the
// memory it may cost: reset the peak, make the request, read the peak.
#include <fstream>
#include <string>

// The process's peak resident size in kB since the last reset of the peak.
inline long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }
