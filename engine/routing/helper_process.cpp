/*
 * Judges from names and paths alone whether a process is a background helper or one of this
 * system's own programs. Names are cut into words at characters that are not ASCII letters or
 * digits, and executable names also at camel-case borders; the pieces are compared with a fixed
 * list of helper words and a few endings. The own-program and tool checks are plain whole-name
 * comparisons instead.
 */
#include "engine/routing/helper_process.h"

#include <array>
#include <vector>

#include "engine/base/text_env.h"
#include "engine/routing/app_identity.h"
#include "platform/win/drives.h"

namespace {

// Lower case only, since names are lowered before they are compared.
constexpr std::array<const char*, 21> kHelperWords = {
    "update", "helper", "agent",    "service",   "preloader", "uploader", "notification",
    "container", "crashpad", "daemon", "host", "launcher", "tray", "monitor",
    "framework", "sync", "server", "integrator", "reporter", "broker", "watchdog"};
// The empty ending admits the bare word; r turns update into updater, and er turns sync into
// syncer.
constexpr std::array<const char*, 5> kHelperSuffixes = {"", "s", "r", "er", "ers"};
constexpr std::array<const char*, 6> kInternalTools = {"vocari-sim.exe",        "vocari-driversetup.exe",
                                                       "vocari-wire-probe.exe", "vocari-bus-probe.exe",
                                                       "vocari-asio-probe.exe", "vocari-lasso-check.exe"};

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// Bytes outside ASCII count as separators too. my-app_2 gives my, app and 2.
std::vector<std::string> alnumRuns(const std::string& text) {
    std::vector<std::string> runs;
    std::string run;
    for (char c : text) {
        if (isAlnum(c)) {
            run += c;
        } else if (!run.empty()) {
            runs.push_back(run);
            run.clear();
        }
    }
    if (!run.empty()) runs.push_back(run);
    return runs;
}

bool isWordWithSuffix(const std::string& lower, const std::string& word) {
    for (const char* suffix : kHelperSuffixes)
        if (lower == word + suffix) return true;
    return false;
}

// Catches words glued on without a capital: mywebhelper ends in helper.
bool endsWithWordAndSuffix(const std::string& lower, const std::string& word) {
    for (const char* suffix : kHelperSuffixes) {
        const std::string tail = word + suffix;
        if (lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

// HTMLParser gives HTML and Parser; ABC12Def gives ABC12 and Def.
std::vector<std::string> camelChunks(const std::string& run) {
    std::vector<std::string> chunks;
    size_t i = 0;
    while (i < run.size()) {
        size_t end = i;
        if (!isUpper(run[i])) {
            while (end < run.size() && !isUpper(run[end])) ++end;
        } else {
            size_t upperEnd = i;
            while (upperEnd < run.size() && isUpper(run[upperEnd])) ++upperEnd;
            if (upperEnd - i == 1) {
                end = upperEnd;
                while (end < run.size() && !isUpper(run[end])) ++end;
            } else if (upperEnd == run.size()) {
                end = upperEnd;
            } else if (isLower(run[upperEnd])) {
                // The last capital belongs to the next word: in HTMLParser the capitals end at 5,
                // so the chunk ends at 4.
                end = upperEnd - 1;
            } else {
                // A digit follows the capitals and stays with them: in ABC12Def the end moves from
                // 3 to 5.
                end = upperEnd;
                while (end < run.size() && !isUpper(run[end])) ++end;
            }
        }
        chunks.push_back(run.substr(i, end - i));
        i = end;
    }
    return chunks;
}

std::string windowsFolderPrefix() {
    WCHAR buffer[260] = {};
    const UINT length = GetWindowsDirectoryW(buffer, 260);
    // 0 is a failure, and 260 or more means the buffer was too small. The empty prefix turns off
    // the folder test in isHelperProcess.
    if (length == 0 || length >= 260) return {};
    std::string folder;
    if (!toUtf8(WideString(buffer, length), folder) || folder.empty()) return {};
    folder = toLowerAscii(folder);
    // The trailing separator keeps c:\windowsapps\ out of c:\windows\.
    if (folder.back() != '\\') folder += '\\';
    return folder;
}

}  // namespace

// word must be lower case. Each run is tested by its tail, then each camel-case chunk as a whole,
// which finds Crashpad at the front of CrashpadHandler.exe.
bool exeNameHasWord(const std::string& exeFileName, const std::string& word) {
    std::string stem = exeFileName;
    if (stem.size() > 4 && toLowerAscii(stem.substr(stem.size() - 4)) == ".exe") stem.resize(stem.size() - 4);
    if (stem.empty()) return false;
    for (const std::string& run : alnumRuns(stem)) {
        if (endsWithWordAndSuffix(toLowerAscii(run), word)) return true;
        for (const std::string& chunk : camelChunks(run))
            if (isWordWithSuffix(toLowerAscii(chunk), word)) return true;
    }
    return false;
}

bool isHelperProcess(const std::string& exeFileName, const std::string& lowerPath, const std::string& displayName) {
    const std::string windows = windowsFolderPrefix();
    // A program under the Windows folder is a helper whatever its name. lowerPath must already be
    // lower case to match the lowered prefix.
    if (!windows.empty() && lowerPath.size() >= windows.size() && lowerPath.compare(0, windows.size(), windows) == 0)
        return true;
    // Lowered before the split, so the display name has no camel-case words: Update Service
    // matches, SmartUpdate does not.
    const std::vector<std::string> nameWords = alnumRuns(toLowerAscii(displayName));
    for (const char* word : kHelperWords) {
        if (exeNameHasWord(exeFileName, word)) return true;
        for (const std::string& w : nameWords)
            if (isWordWithSuffix(w, word)) return true;
    }
    return false;
}

bool isOwnProcessName(const std::string& lowerFileName) {
    return lowerFileName == "vocari-engine.exe" || lowerFileName == "vocari.exe" ||
           lowerFileName == "applicationframehost.exe";
}

// The comparison is case-sensitive, so the path is expected in lower case. Without a backslash the
// whole text is the name.
bool isInternalToolExe(const std::string& path) {
    const size_t cut = path.rfind('\\');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    for (const char* tool : kInternalTools)
        if (name == tool) return true;
    return false;
}
