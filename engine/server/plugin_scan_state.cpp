#include "engine/server/plugin_scan_state.h"

#include <cstdio>

#include "engine/plugins/worker_launch.h"
#include "engine/base/console_line.h"

namespace {
constexpr int64_t kSaveIntervalNs = 5000000000;

// Several lines in one write, so no other console line lands among them.
void printOutText(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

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

void runScan(PluginScanState& state) {
    const std::string exePath = engineExePath();
    const std::vector<std::string> candidates = listPluginFiles(pluginSearchPaths());
    state.total.store(static_cast<int32_t>(candidates.size()));
    auto scanner = makePluginScanner(exePath);
    scanner->stopFlag = &state.scanStopRequested;
    {
        std::lock_guard<std::mutex> lock(state.scanMutex);
        // A refused text leaves the new scanner empty: the scan starts from nothing.
        if (state.scanner) scanner->readKeptList(state.scanner->keptListJson());
    }
    int64_t lastSave = scanClockNs();
    scanner->scanAll(
        candidates,
        [&](int32_t done, int32_t, const std::string&) { onScanProgress(state, *scanner, lastSave, done); },
        [&](const std::string& path) { onScanFile(state, path); });
    printOutText(scanner->skippedLines());
    {
        std::lock_guard<std::mutex> lock(state.scanMutex);
        for (const std::string& path : state.pendingUnblocks) scanner->unblock(path);
        state.pendingUnblocks.clear();
        state.scanner = std::move(scanner);
    }
    printOutLine("[vocari-engine] plugin scan finished: " + std::to_string(candidates.size()) + " file(s) examined");
}
}  // namespace

void scanThread(PluginScanState& state) {
    try {
        runScan(state);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        printOutLine(message.empty() ? std::string("[vocari-engine] plugin scan failed")
                                     : "[vocari-engine] plugin scan failed: " + message);
    } catch (...) {
        printOutLine("[vocari-engine] plugin scan failed");
    }
    {
        std::lock_guard<std::mutex> lock(state.scanMutex);
        state.reading.clear();
    }
    state.scanning.store(false);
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
