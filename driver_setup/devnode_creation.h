#pragma once
// Creating the root-enumerated device the driver package binds to.
#include <string>

// Logs each step; on failure the thread's last error is the failed step's error.
bool createDevnode(const std::string& infPath, const char* hardwareId);
