// Walking the VST3 folders: which files are candidates, which need a scan
// child, and how each outcome is recorded in the scanner's lists.
#include "engine/plugins/plugin_scanner.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "engine/base/console_line.h"
#include "engine/base/text_env.h"
#include "engine/plugins/vst3_bundle.h"
#include "platform/win/files.h"

namespace {
// Sorting comes first because std::unique drops only neighbouring duplicates.
void sortUnique(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// The VST3 folders of this machine, or those a test names instead
// (VOCARI_TEST_VST3_PATH, folders separated by semicolons; read once).
juce::FileSearchPath vst3Folders() {
    static const std::string testFolders = [] {
        const char* value = std::getenv("VOCARI_TEST_VST3_PATH");
        return std::string(value ? value : "");
    }();
    // An unset or empty variable means the default VST3 locations.
    if (!testFolders.empty()) return juce::FileSearchPath(juce::String::fromUTF8(testFolders.c_str()));
    return juce::VST3PluginFormat().getDefaultLocationsToSearch();
}

// Windows gives sizes and file times in two halves: high 1 and low 5 make 4294967301.
uint64_t joined(DWORD high, DWORD low) { return (uint64_t(high) << 32) | low; }

// Returns files.size() when the key is absent, so callers must test for that before indexing.
size_t findStamp(const std::vector<FileStamp>& files, const std::string& key) {
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i].path == key) return i;
    return files.size();
}

// Replaces what the file gave before, so plugins it no longer contains disappear from the list. A
// uid already recorded from another file is taken over by the newer record rather than listed
// twice.
void recordPlugins(std::vector<PluginRecord>& plugins, const std::string& key, std::vector<PluginRecord> found) {
    std::erase_if(plugins, [&](const PluginRecord& r) { return r.file == key; });
    for (PluginRecord& record : found) {
        record.file = key;
        const auto same = std::find_if(plugins.begin(), plugins.end(),
                                       [&](const PluginRecord& r) { return r.uid == record.uid; });
        if (same != plugins.end())
            *same = std::move(record);
        else
            plugins.push_back(std::move(record));
    }
}
}  // namespace

PluginScanner::PluginScanner(std::string exePath, int32_t stallLimitMs, int32_t loadLimitMs)
    : exePath(std::move(exePath)), stallLimitMs(stallLimitMs), loadLimitMs(loadLimitMs) {}

std::unique_ptr<PluginScanner> makePluginScanner(const std::string& exePath) {
    return std::make_unique<PluginScanner>(exePath, kScanStallLimitMs, kScanLoadLimitMs);
}

// Time since the first call, multiplied by a test factor. A factor outside 1 to 1000, or text that
// is not a number, counts as 1; with 10, one real second reads as ten.
int64_t scanClockNs() {
    static const int64_t speed = [] {
        const char* value = std::getenv("VOCARI_TEST_SCAN_CLOCK_SPEED");
        const long parsed = value ? std::strtol(value, nullptr, 10) : 1;
        return int64_t(parsed >= 1 && parsed <= 1000 ? parsed : 1);
    }();
    static const auto origin = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * speed;
}

std::vector<std::string> pluginSearchPaths() {
    const juce::FileSearchPath folders = vst3Folders();
    std::vector<std::string> found;
    // Search folders that do not exist are left out.
    for (int i = 0; i < folders.getNumPaths(); ++i)
        if (folders[i].isDirectory()) found.push_back(folders[i].getFullPathName().toStdString());
    sortUnique(found);
    return found;
}

std::vector<std::string> listPluginFiles(const std::vector<std::string>& folders) {
    juce::FileSearchPath search;
    for (const std::string& folder : folders) search.add(juce::File(juce::String::fromUTF8(folder.c_str())));
    juce::VST3PluginFormat format;
    // The true asks for subfolders to be searched too.
    const juce::StringArray files = format.searchPathsForPlugins(search, true, false);
    std::vector<std::string> paths;
    for (const juce::String& file : files) paths.push_back(file.toStdString());
    sortUnique(paths);
    return paths;
}

// Size and last write time joined as text, so a change in either makes the stamp differ; 4096
// bytes with a write time of 5 give "4096:5". Empty means no stamp could be taken, which scanAll
// never treats as unchanged.
std::string pluginFileStamp(const std::string& path) {
    const WideString wide = toWide(path);
    if (wide.empty()) return {};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return {};
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A bundle folder's own write time need not change when the module inside it does, so the
        // module's attributes replace the folder's in data.
        const WideString module = toWide(vst3BundleModule(path));
        if (module.empty() || !GetFileAttributesExW(module.c_str(), GetFileExInfoStandard, &data) ||
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return {};
    }
    return std::to_string(joined(data.nFileSizeHigh, data.nFileSizeLow)) + ":" +
           std::to_string(joined(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
}

// Goes through the candidates in order and scans those that are neither blocked nor unchanged. The
// path as given is what gets scanned, while its UTF-8 key identifies it in the lists. Skipped
// files count as progress too, so done reaches total unless the scan is stopped.
void PluginScanner::scanAll(const std::vector<std::string>& candidates, const Progress& progress,
                            const FileNote& onFile) {
    int32_t done = 0;
    const auto total = static_cast<int32_t>(candidates.size());
    for (const std::string& path : candidates) {
        const std::string key = validUtf8Text(path);
        const bool isBlocked =
            std::any_of(blocked.begin(), blocked.end(), [&](const BlockedRecord& r) { return r.path == key; });
        if (isBlocked) {
            progress(++done, total, path);
            continue;
        }
        const std::string stamp = pluginFileStamp(path);
        const size_t known = findStamp(files, key);
        if (!stamp.empty() && known < files.size() && files[known].stamp == stamp) {
            progress(++done, total, path);
            continue;
        }
        // Checked only ahead of a scan, so skipping known files goes on after a stop request.
        if (stopFlag && stopFlag->load()) return;
        onFile(key);
        ScanResult result = scanOneFile(path);
        onFile("");
        // Leaves before the lists change here, so a stopped scan does not record the new stamp and
        // the file is not taken for examined.
        if (result.stopped) return;
        // known is an index from before the scan, so this relies on files not having changed since
        // findStamp.
        if (known < files.size()) files.erase(files.begin() + static_cast<std::ptrdiff_t>(known));
        if (result.verdict == ScanVerdict::ok) {
            recordPlugins(plugins, key, std::move(result.plugins));
            // The stamp was taken before the scan, so a file changed in the meantime will not
            // match it next time.
            files.push_back(FileStamp{key, stamp});
        } else {
            block(path, result.verdict, result.detail);
        }
        progress(++done, total, path);
    }
}

std::vector<std::string> PluginScanner::skippedLines() const {
    std::vector<std::string> lines;
    for (const BlockedRecord& r : blocked) {
        // A window verdict gets a fixed text; the others show their recorded detail.
        const std::string said = r.verdict == ScanVerdict::window ? "waited on a window" : echoed(r.detail);
        lines.push_back(std::string("[vocari-engine] plugin skipped (") + verdictName(r.verdict) + "): " +
                        echoed(r.path) + ": " + said);
    }
    return lines;
}

std::vector<std::string> PluginScanner::retriedLines() const {
    std::vector<std::string> lines;
    for (const BlockedRecord& r : retried)
        lines.push_back("[vocari-engine] plugin retried after the update (it was timed out under the old 20 s limit): " +
                        echoed(r.path));
    return lines;
}
