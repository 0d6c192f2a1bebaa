#pragma once
// The server's side of plugin scanning: the one scan thread, its published
// progress, the kept list it saves while it runs, and the installed scanner
// that plugin-list messages read. The scan mutex guards every field that is
// not atomic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/plugins/plugin_scanner.h"

struct PluginScanState {
    std::atomic<bool> scanning{false};
    std::atomic<int32_t> scanned{0};
    std::atomic<int32_t> total{0};
    std::atomic<bool> scanStopRequested{false};

    std::mutex scanMutex;
    std::unique_ptr<PluginScanner> scanner;  // absent until a restore or the end of a scan
    std::string reading;                     // key path of the file being examined
    std::string savedKeptList;               // what the scan last saved
    uint64_t saveGeneration = 0;
    uint64_t sentGeneration = 0;             // the save last put into a plugins_list
    std::vector<std::string> pendingUnblocks;

    std::thread scanWorker;
    // Client threads may start and join at once: one of them touches the thread object at a time.
    std::mutex workerMutex;
};

// Starts a scan unless one runs. A thread that cannot be made leaves no scan
// marked as running, and the error goes on to the caller.
void startPluginScan(PluginScanState& state);
// Joins the thread of a scan that has finished.
void joinPluginScan(PluginScanState& state);
// Asks a running scan to stop and waits for its thread.
void stopPluginScan(PluginScanState& state);
// The scan thread's body.
void scanThread(PluginScanState& state);
