#pragma once
// The engine's record of one running scan child: its own job, its process and
// the read end of its standard output. Releasing the record ends the child and
// everything it started.
#include <string>

#include "platform/win/handles.h"

struct ScanChild {
    HANDLE job = nullptr;
    HANDLE process = nullptr;
    HANDLE stdoutRead = nullptr;
    std::string pendingLine;  // output bytes not yet ended by a line feed
    std::string lastLine;     // the last non-blank output line
    bool discardingLine = false;

    ScanChild() = default;
    ScanChild(const ScanChild&) = delete;
    ScanChild& operator=(const ScanChild&) = delete;
    // Ends a child still running (its whole job when there is one), waits at
    // most 5 s for it, then closes every handle.
    ~ScanChild();
};
