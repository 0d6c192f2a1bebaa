#pragma once
// The plugin scanner: finds the VST3 files installed on the machine and has
// each one examined by a scan child in a process of its own, so that a plugin
// that crashes, hangs or waits on a window harms only that child. Its kept
// list (plugins found, files blocked, stamps of files scanned well) is what it
// remembers between scans; the client stores it for the engine.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/win/top_windows.h"
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/plugins/plugin_records.h"
#include "engine/plugins/scan_child.h"
#include "engine/plugins/scan_description.h"

class PluginScanner {
public:
    using Progress = std::function<void(int32_t done, int32_t total, const std::string& path)>;
    using FileNote = std::function<void(const std::string& path)>;

    PluginScanner(std::string exePath, int32_t stallLimitMs, int32_t loadLimitMs);

    // Fills `child` as far as the steps get (also on failure, so its release
    // cleans up) and starts the "--scan-plugin" child of pluginPath with its
    // standard output on a pipe. True when the child runs.
    static bool startScanChild(ScanChild& child, const std::string& programPath, const std::string& pluginPath);

    // Deals with every candidate in order: blocked and unchanged files are
    // counted without a child; the others are examined and recorded.
    void scanAll(const std::vector<std::string>& candidates, const Progress& progress, const FileNote& onFile);
    // Examines one file in a scan child and judges what happened.
    ScanResult scanOneFile(const std::string& path);
    // One console line per blocked file; its path and the detail are the
    // file's and the plugin's text, so each line repeats them escaped and bounded.
    std::vector<std::string> skippedLines() const;
    // One console line per file that a kept list from before the update had
    // blocked as timed out and that is retried now; the path is the list's
    // text, so each line repeats it escaped and bounded.
    std::vector<std::string> retriedLines() const;

    // {"blocked": [...], "plugins": [...]}.
    nlohmann::json pluginsJson() const;
    // The kept list text; throws the JSON library's error on text that is not UTF-8.
    std::string keptListJson() const;
    // Replaces all four lists, or changes nothing and gives the reason. Every
    // text of an entry is refused past `entryTextLimit` bytes, and a list past
    // the entries, values or levels of kept_list_parse.h: a list a client gives
    // back is kept and repeated in every list sent.
    bool readKeptList(const std::string& text, size_t entryTextLimit, std::string* error = nullptr);
    bool unblock(const std::string& path);
    void block(const std::string& path, ScanVerdict verdict, const std::string& detail);

    std::string exePath;
    int32_t stallLimitMs;
    int32_t loadLimitMs;
    std::vector<PluginRecord> plugins;
    std::vector<BlockedRecord> blocked;
    std::vector<BlockedRecord> retried;
    std::vector<FileStamp> files;
    const std::atomic<bool>* stopFlag = nullptr;
};

// A scanner with the limits every scanner of the engine has (20 s, 10 min).
std::unique_ptr<PluginScanner> makePluginScanner(const std::string& exePath);
inline constexpr int32_t kScanStallLimitMs = 20000;
inline constexpr int32_t kScanLoadLimitMs = 600000;

// The folders that exist among the VST3 folders, sorted, without duplicates.
std::vector<std::string> pluginSearchPaths();
// Every ".vst3" file or bundle below the folders, sorted, without duplicates.
std::vector<std::string> listPluginFiles(const std::vector<std::string>& folders);
// "<size>:<last-write time>" of the file, or of a bundle's module; empty when unreadable.
std::string pluginFileStamp(const std::string& path);

// One measurement of a scan child and everything in its job.
struct ProgressSample {
    uint64_t cpuTime = 0;    // 100 ns units
    uint64_t bytesRead = 0;
};
// Moves what waits in the child's pipe into its lines; never blocks.
void readChildOutput(ScanChild& child);
ProgressSample jobProgress(const ScanChild& child);
// The title of the first visible, non-empty window of the child's processes.
std::optional<std::string> findChildWindows(const ScanChild& child);
// Ends the window walk at the first visible, non-empty window of the ids handed in.
BOOL enumChildWindowsCallback(HWND window, LPARAM lParam);
// "20 s", "10 min": whole minutes from a minute up, else seconds rounded up.
std::string formatDuration(uint32_t milliseconds);

// The steady clock the scan's limits and saves are measured on, in ns. A test
// switch of the engine (VOCARI_TEST_SCAN_CLOCK_SPEED, a whole factor read once)
// makes it run faster, so a hang verdict comes without waiting 20 real seconds.
int64_t scanClockNs();
