#pragma once
// The plugin scanner: examines plugin files one at a time, each in a scan
// child of its own.
#include <string>

#include "engine/plugins/scan_child.h"

class PluginScanner {
public:
    // Fills `child` as far as the steps get (also on failure, so its release
    // cleans up) and starts the "--scan-plugin" child of pluginPath with its
    // standard output on a pipe. True when the child runs.
    static bool startScanChild(ScanChild& child, const std::string& programPath, const std::string& pluginPath);
};
