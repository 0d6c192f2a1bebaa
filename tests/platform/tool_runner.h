#pragma once
// Runs the built vocari-sim tool in the test's sim root, as another process.
#include <string>
#include <vector>

struct ToolRun {
    int exitCode = -1;
    std::string output;
    std::string errors;  // standard error
};
// Runs to completion and returns its exit code, standard output and error.
ToolRun runSimTool(const std::vector<std::string>& args);

// A vocari-sim process left running (e.g. an exclusive holder) until stop().
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string>& args);
    ~RunningTool() { stop(); }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;
    // Reads standard output until a line starting with prefix (false at end or after 5 s).
    bool waitForLine(const std::string& prefix);
    void stop();

private:
    int pid = -1;
    int outFd = -1;
    std::string buffered;
};
