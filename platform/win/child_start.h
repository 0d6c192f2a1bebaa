#pragma once
// Starting vocari-child-start, the small first program of every child process
// and job keeper (child_start_main.cpp), with posix_spawn: the engine's
// address space is never copied, so the start costs the same however large
// the engine is, and no thread of it can stall on the copy.
#include <sys/types.h>

#include <string>
#include <vector>

struct ChildStartDescriptors {
    int command = -1;        // becomes descriptor 3: the commands the program reads
    int reply = -1;          // becomes descriptor 4 when not -1: its answers
    bool quietStdio = true;  // standard input, output and error on /dev/null, else inherited
    int output = -1;         // with quietStdio: standard output, when not -1
    int error = -1;          // with quietStdio: standard error, when not -1
};

// The program's path; `arguments` follow it on its command line. With
// `ownGroup` the program leads a new process group. The process id, or -1
// with errno set.
pid_t spawnChildStart(const std::vector<std::string>& arguments, const ChildStartDescriptors& descriptors,
                      bool ownGroup);
