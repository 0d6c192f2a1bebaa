#pragma once
// Reading a scan child's output: which line is its description, and how the
// description becomes the result of scanning one file.
#include <string>
#include <vector>

#include "engine/plugins/plugin_records.h"

struct ScanResult {
    ScanVerdict verdict = ScanVerdict::unreadable;
    std::vector<PluginRecord> plugins;
    std::string detail;
    bool stopped = false;  // the scan was asked to stop while this file was examined
};

// Keeps the line (less one trailing carriage return) as the last line unless it is blank.
void noteScanOutputLine(std::string& lastLine, std::string line);
// True when the line is a usable description; the result may be partly
// filled when it is not.
bool readScanDescription(const std::string& lastLine, const std::string& scannedPath, ScanResult& result);
