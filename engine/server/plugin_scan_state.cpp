#include "engine/server/plugin_scan_state.h"

#include <cstdint>

#include "engine/base/console_line.h"
#include "engine/plugins/worker_launch.h"

namespace {
constexpr int64_t kSaveIntervalNs = 5000000000;

void onScanProgress(PluginScanState& state, const PluginScanner& scanner, int64_t& lastSave, int32_t done) {
    state.scanned.store(done);
    const int64_t now = scanClockNs();
    if (now - lastSave < kSaveIntervalNs) return;
    lastSave = now;
    std::string text = scanner.keptListJson();
    std::lock_guard<std::mutex> lock(state.scanMutex);
    state.savedKeptList = std::move(text);
    ++state.saveGeneration;
}

void onScanFile(PluginScanState& state, const std::string& path) {
    std::lock_guard<std::mutex> lock(state.scanMutex);
    state.reading = path;
}

// Scans every candidate and installs the new scanner; answers the lines that
// close the scan (the skipped files, then the finished line).
std::vector<std::string> runScan(PluginScanState& state) {
    const std::string exePath = engineExePath();
    const std::vector<std::string> candidates = listPluginFiles(pluginSearchPaths());
    state.total.store(static_cast<int32_t>(candidates.size()));
    auto scanner = makePluginScanner(exePath);
    scanner->stopFlag = &state.scanStopRequested;
    {
        std::lock_guard<std::mutex> lock(state.scanMutex);
        // A refused text leaves the new scanner empty: the scan starts from
        // nothing. The lists are the installed scanner's, already held to their bounds.
        if (state.scanner) scanner->readKeptList(state.scanner->keptListJson(), SIZE_MAX);
    }
    int64_t lastSave = scanClockNs();
    scanner->scanAll(
        candidates,
        [&](int32_t done, int32_t, const std::string&) { onScanProgress(state, *scanner, lastSave, done); },
        [&](const std::string& path) { onScanFile(state, path); });
    std::vector<std::string> closing = scanner->skippedLines();
    {
        std::lock_guard<std::mutex> lock(state.scanMutex);
        for (const std::string& path : state.pendingUnblocks) scanner->unblock(path);
        state.pendingUnblocks.clear();
        state.scanner = std::move(scanner);
    }
    closing.push_back("[vocari-engine] plugin scan finished: " + std::to_string(candidates.size()) +
                      " file(s) examined");
    return closing;
}
}  // namespace

void scanThread(PluginScanState& state) {
    std::vector<std::string> closing;
    try {
        closing = runScan(state);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        closing = {message.empty() ? std::string("[vocari-engine] plugin scan failed")
                                   : "[vocari-engine] plugin scan failed: " + message};
    } catch (...) {
        closing = {"[vocari-engine] plugin scan failed"};
    }
    {
        std::lock_guard<std::mutex> lock(state.scanMutex);
        state.reading.clear();
    }
    state.scanning.store(false);
    // Only now: a client that asks for another scan once it sees these lines
    // used to find this one still marked running, and its request was dropped.
    printOutLines(closing);
}

void startPluginScan(PluginScanState& state) {
    if (state.scanning.exchange(true)) return;
    std::lock_guard<std::mutex> worker(state.workerMutex);
    if (state.scanWorker.joinable()) state.scanWorker.join();
    state.scanned.store(0);
    state.total.store(0);
    state.scanStopRequested.store(false);
    {
        std::lock_guard<std::mutex> lock(state.scanMutex);
        state.reading.clear();
        state.pendingUnblocks.clear();
        state.savedKeptList.clear();
    }
    try {
        state.scanWorker = std::thread(scanThread, std::ref(state));
    } catch (...) {
        // No thread runs, so nothing would ever clear the flag: no scan is marked as running.
        state.scanning.store(false);
        throw;
    }
}

void joinPluginScan(PluginScanState& state) {
    std::lock_guard<std::mutex> worker(state.workerMutex);
    if (!state.scanning.load() && state.scanWorker.joinable()) state.scanWorker.join();
}

void stopPluginScan(PluginScanState& state) {
    state.scanStopRequested.store(true);
    std::lock_guard<std::mutex> worker(state.workerMutex);
    if (state.scanWorker.joinable()) state.scanWorker.join();
}
