#pragma once
// CPU time and bytes read of a real process of this machine, as job and
// process accounting report them: user plus kernel time in 100 ns units, and
// every byte its read calls transferred.
#include <sys/types.h>

#include <cstdint>

#include "platform/win/handles.h"
#include "platform/win/jobs.h"

// False when the process is gone or its counters cannot be read.
bool readProcessAccounting(pid_t pid, uint64_t& cpuTime, uint64_t& bytesRead);
// A child process's read counters; only ReadTransferCount and
// ReadOperationCount are filled.
BOOL GetProcessIoCounters(HANDLE process, IO_COUNTERS* counters);
