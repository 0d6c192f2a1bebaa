#pragma once
// Starts a built program as a child with its own environment, captures its
// standard output and error, and lets a test signal it and wait for it.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

class ChildProcess {
public:
    // args[0] is the program path; arguments are passed as raw bytes.
    // env entries are added to (or, with an empty-string value of "\x01unset", removed from) this process's environment.
    ChildProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return child; }
    void signal(int sig) const;
    // Waits for the exit; false on time-out (the child is then killed).
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Exit code, or 128 + signal for a child ended by a signal.
    int exitCode() const { return code; }
    bool killedBy(int sig) const { return signalled == sig; }
    // Output so far (reads the capture files).
    std::string out() const;
    std::string err() const;
    // Polls the captured output until it holds `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::string outPath, errPath;
    pid_t child = -1;
    int code = -1;
    int signalled = 0;
    bool reaped = false;
};

// Path of a built program in the build's bin folder.
std::string builtProgram(const std::string& name);
