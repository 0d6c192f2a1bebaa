// The kept list: the scanner's lists as the JSON text a client stores and
// gives back, its strict reader with a reason for every refusal, and the
// small operations on blocked files.
#include <cmath>

#include "engine/plugins/kept_list_fields.h"
#include "engine/plugins/kept_list_parse.h"
#include "engine/plugins/plugin_scanner.h"

namespace {
using nlohmann::json;

// Written by keptListJson. readKeptList does not refuse other numbers: it only treats 1 and
// anything below 3 differently, so a higher number reads like 4.
constexpr int kKeptListVersion = 4;

// Each key must also be in kKeptPluginMembers and in readPluginEntries. The parser passes over a
// name it does not know, and the field would then come back as its default.
json pluginEntry(const PluginRecord& r) {
    return json{{"uid", r.uid},
                {"ref", r.ref},
                {"name", r.name},
                {"manufacturer", r.manufacturer},
                {"version", r.version},
                {"category", r.category},
                {"path", r.path},
                {"file", r.file},
                {"numInputs", r.numInputs},
                {"numOutputs", r.numOutputs},
                {"isInstrument", r.isInstrument}};
}

json blockedEntry(const BlockedRecord& r) {
    return json{{"path", r.path}, {"verdict", verdictName(r.verdict)}, {"detail", r.detail}};
}

// Gives the place named in a refusal: key "plugins" and index 2 make "plugins[2]", to which the
// field readers add ".uid" and the like.
std::string elementName(const char* key, size_t index) { return std::string(key) + "[" + std::to_string(index) + "]"; }

bool hasHighByte(const std::string& text) {
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
    // never reach 0x80.
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

// Stops at the first bad field with its reason in error. What out holds by then is partial, and
// readKeptList throws it away.
bool readPluginEntries(std::string& error, const json& list, size_t limit, std::vector<PluginRecord>& out) {
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const json& entry = list[i];
        const std::string name = elementName("plugins", i);
        PluginRecord r;
        // The chain short-circuits, so error keeps the first bad field's reason. Absent texts read
        // as empty, absent numbers as 0 and an absent isInstrument as false.
        const bool read = readKeptString(error, entry, name, "uid", "", limit, r.uid) &&
                          readKeptString(error, entry, name, "ref", "", limit, r.ref) &&
                          readKeptString(error, entry, name, "name", "", limit, r.name) &&
                          readKeptString(error, entry, name, "manufacturer", "", limit, r.manufacturer) &&
                          readKeptString(error, entry, name, "version", "", limit, r.version) &&
                          readKeptString(error, entry, name, "category", "", limit, r.category) &&
                          readKeptString(error, entry, name, "path", "", limit, r.path) &&
                          readKeptString(error, entry, name, "file", "", limit, r.file) &&
                          readKeptWholeNumber(error, entry, name, "numInputs", r.numInputs) &&
                          readKeptWholeNumber(error, entry, name, "numOutputs", r.numOutputs) &&
                          readKeptBool(error, entry, name, "isInstrument", false, r.isInstrument);
        if (!read) return false;
        // An entry without a path is left out without refusing the list.
        if (!r.path.empty()) out.push_back(std::move(r));
    }
    return true;
}

struct VersionRules {
    bool dropsNonAsciiNotAPlugin = false;  // version 1
    bool retriesTimedOut = false;          // versions below 3
};

// Sorts each entry into blocked, retried or neither. A timed-out file from a version 2 list goes
// to retried, while the same entry in a version 3 list stays blocked.
bool readBlockedEntries(std::string& error, const json& list, size_t limit, const VersionRules& rules,
                        std::vector<BlockedRecord>& blocked, std::vector<BlockedRecord>& retried) {
    blocked.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const json& entry = list[i];
        const std::string name = elementName("blocked", i);
        BlockedRecord r;
        std::string verdict;
        // An entry that names no verdict counts as crashed, so it stays blocked under every
        // version.
        if (!readKeptString(error, entry, name, "path", "", limit, r.path) ||
            !readKeptString(error, entry, name, "verdict", "crashed", limit, verdict) ||
            !readKeptString(error, entry, name, "detail", "", limit, r.detail))
            return false;
        r.verdict = parseVerdict(verdict);
        if (r.path.empty()) continue;
        // All three conditions must hold. In a version 1 list a not-a-plugin file with an accented
        // letter in its path is dropped from both lists, but one that crashed stays blocked.
        if (rules.dropsNonAsciiNotAPlugin && r.verdict == ScanVerdict::notAPlugin && hasHighByte(r.path)) continue;
        if (rules.retriesTimedOut && r.verdict == ScanVerdict::timedOut) {
            retried.push_back(std::move(r));
            continue;
        }
        blocked.push_back(std::move(r));
    }
    return true;
}

bool readStampEntries(std::string& error, const json& list, size_t limit, std::vector<FileStamp>& out) {
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string name = elementName("files", i);
        FileStamp r;
        if (!readKeptString(error, list[i], name, "path", "", limit, r.path) ||
            !readKeptString(error, list[i], name, "stamp", "", limit, r.stamp))
            return false;
        if (!r.path.empty()) out.push_back(std::move(r));
    }
    return true;
}

// Stands in for a list the text leaves out, so an absent list reads as an empty one and replaces
// what the scanner held.
const json kEmptyList = json::array();
}  // namespace

json PluginScanner::pluginsJson() const {
    json pluginList = json::array();
    for (const PluginRecord& r : plugins) pluginList.push_back(pluginEntry(r));
    json blockedList = json::array();
    for (const BlockedRecord& r : blocked) blockedList.push_back(blockedEntry(r));
    return json{{"plugins", std::move(pluginList)}, {"blocked", std::move(blockedList)}};
}

// Adds the file stamps and the version to what pluginsJson gives. The -1 writes it all on one
// line, and the strict handler makes dump throw on text that is not valid UTF-8 instead of
// replacing or dropping bytes.
std::string PluginScanner::keptListJson() const {
    json kept = pluginsJson();
    json stamps = json::array();
    for (const FileStamp& f : files) stamps.push_back(json{{"path", f.path}, {"stamp", f.stamp}});
    kept["files"] = std::move(stamps);
    kept["version"] = kKeptListVersion;
    return kept.dump(-1, ' ', false, json::error_handler_t::strict);
}

// All or nothing: each list is read into a local first, so a refusal at any point leaves the
// scanner's lists as they were. errorOut may be null, and it is written only on refusal.
bool PluginScanner::readKeptList(const std::string& text, size_t entryTextLimit, std::string* errorOut) {
    std::string error;
    const auto refuse = [&](std::string reason) {
        if (errorOut) *errorOut = std::move(reason);
        return false;
    };
    json kept;
    if (!parseKeptList(text, kept, error)) return refuse(error);
    if (!kept.is_object()) return refuse(std::string("the kept list is a JSON ") + kept.type_name() + ", not an object");
    int32_t version = 0;
    if (!readKeptWholeNumber(error, kept, "", "version", version)) return refuse(error);
    // Version 1 sets both rules, 2 only the second, 3 and up neither. An absent version reads as 0
    // and so sets only the second.
    const VersionRules rules{version == 1, version < 3};

    // Points into kept, which must stay unchanged while the entries are read. readKeptObjects
    // resets it to null each time, so an absent list never picks up the one before.
    const json* list = nullptr;
    std::vector<PluginRecord> newPlugins;
    if (!readKeptObjects(error, kept, "plugins", list) ||
        !readPluginEntries(error, list ? *list : kEmptyList, entryTextLimit, newPlugins))
        return refuse(error);
    std::vector<BlockedRecord> newBlocked, newRetried;
    if (!readKeptObjects(error, kept, "blocked", list) ||
        !readBlockedEntries(error, list ? *list : kEmptyList, entryTextLimit, rules, newBlocked, newRetried))
        return refuse(error);
    std::vector<FileStamp> newFiles;
    if (!readKeptObjects(error, kept, "files", list) || !readStampEntries(error, list ? *list : kEmptyList, entryTextLimit, newFiles))
        return refuse(error);

    // Nothing below can refuse, so the four lists change together.
    plugins = std::move(newPlugins);
    blocked = std::move(newBlocked);
    retried = std::move(newRetried);
    files = std::move(newFiles);
    return true;
}

// Removes every record with exactly this path, as a list read back may name one twice. False means
// none was there.
bool PluginScanner::unblock(const std::string& path) {
    const auto before = blocked.size();
    std::erase_if(blocked, [&](const BlockedRecord& r) { return r.path == path; });
    return blocked.size() != before;
}

// Updates the first record of that path in place, otherwise appends one, so blocking a file again
// adds no duplicate.
void PluginScanner::block(const std::string& path, ScanVerdict verdict, const std::string& detail) {
    const std::string key = validUtf8Text(path);
    for (BlockedRecord& r : blocked) {
        if (r.path == key) {
            r.verdict = verdict;
            r.detail = detail;
            return;
        }
    }
    blocked.push_back(BlockedRecord{key, verdict, detail});
}
