/*
 * Turns the JSON store of application assignments into memory and back. lassoStorePath names the
 * file, readFileFully fetches its bytes, and parseLassoStore fills a LoadedStore, leaving out seen
 * applications whose program is gone and bringing older identities to today's form.
 * serializeLassoStore gives the text back for the caller to write. A file that cannot be used can
 * be renamed out of the way with moveAsideUnreadable. No state is held between calls; results and
 * errors go through return values and the caller's reference parameters.
 */
#include "engine/routing/lasso_store.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "engine/base/text_env.h"
#include "engine/routing/app_identity.h"
#include "engine/routing/file_at_name.h"
#include "engine/routing/stable_key.h"
#include "platform/win/disk_files.h"
#include "platform/win/process_launch.h"
#include "platform/win/shell_folders.h"
#include "platform/win/drives.h"
#include "platform/win/files.h"
#include "engine/base/console_line.h"

namespace {

constexpr DWORD kReadChunk = 1048576;
// Keys outside this list are kept in otherKeys and written back, so a new section must be added
// here as well.
constexpr const char* kSectionKeys[] = {"assigned", "pending", "seen", "lastEndpoint", "removed", "names"};

bool isSectionKey(const std::string& key) {
    for (const char* section : kSectionKeys)
        if (key == section) return true;
    return false;
}

// A missing section or one of another kind reads as empty, and values that are not strings are
// passed over.
void readStringMap(const nlohmann::json& doc, const char* key, std::map<std::string, std::string>& out, bool skipEmpty) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return;
    for (const auto& [k, v] : it->items())
        if (v.is_string() && !(skipEmpty && v.get_ref<const std::string&>().empty())) out[k] = v.get<std::string>();
}

void readRemoved(const nlohmann::json& doc, std::map<std::string, int64_t>& out) {
    const auto it = doc.find("removed");
    if (it == doc.end() || !it->is_object()) return;
    for (const auto& [k, v] : it->items()) {
        // The library holds parsed non-negative integers as unsigned, so both kinds are converted;
        // fractions and texts are passed over.
        if (v.is_number_integer())
            out[k] = v.is_number_unsigned() ? int64_t(v.get<uint64_t>()) : v.get<int64_t>();
    }
}

// A present key of the wrong kind throws the library's type error (302), which fails the whole file.
SeenApp readSeenEntry(const nlohmann::json& e) {
    SeenApp app;
    if (e.contains("identity")) app.identity = e.at("identity").get<std::string>();
    if (e.contains("displayName")) app.displayName = e.at("displayName").get<std::string>();
    if (e.contains("exePath")) app.exePath = e.at("exePath").get<std::string>();
    if (e.contains("icon")) app.icon = e.at("icon").get<std::string>();
    if (e.contains("isPackaged")) app.isPackaged = e.at("isPackaged").get<bool>();
    if (e.contains("chosen")) app.chosen = e.at("chosen").get<bool>();
    if (e.contains("lastSeenUnix")) {
        const nlohmann::json& v = e.at("lastSeenUnix");
        if (!v.is_number()) throw nlohmann::json::type_error::create(302, "lastSeenUnix is not a number", &v);
        // Fractions are cut towards zero: 12.9 becomes 12.
        app.lastSeenUnix = v.is_number_float() ? int64_t(std::trunc(v.get<double>())) : v.get<int64_t>();
    }
    return app;
}

// An entry already at the new name wins, and the old one goes either way. from and to must differ,
// or the entry would be erased; carryOver sees to that.
template <typename Value>
void moveEntry(std::map<std::string, Value>& map, const std::string& from, const std::string& to) {
    const auto it = map.find(from);
    if (it == map.end()) return;
    if (!map.count(to)) map[to] = it->second;
    map.erase(from);
}

// Seen entries stored under older identity forms move to today's form.
void carryOver(LoadedStore& loaded) {
    // Collected first, because the second loop erases from and adds to the map walked here.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [identity, entry] : loaded.seen) {
        const std::string current = canonicalIdentity(identity);
        if (current != identity) pairs.emplace_back(identity, current);
    }
    std::vector<std::string> dropped;
    for (const auto& [old, current] : pairs) {
        SeenApp entry = loaded.seen.at(old);
        loaded.seen.erase(old);
        if (current.empty()) {
            dropped.push_back(old);
            continue;
        }
        const auto existing = loaded.seen.find(current);
        if (existing != loaded.seen.end()) {
            // Two entries for one program become one: the later time is kept, and being chosen in
            // either is enough. The old display name is taken only when the surviving entry has
            // none of its own (empty, or just its identity) and the old one is more than its old
            // identity.
            SeenApp& e = existing->second;
            e.lastSeenUnix = std::max(e.lastSeenUnix, entry.lastSeenUnix);
            e.chosen = e.chosen || entry.chosen;
            if ((e.displayName.empty() || e.displayName == current) && !entry.displayName.empty() &&
                entry.displayName != old)
                e.displayName = entry.displayName;
            if (e.icon.empty()) e.icon = entry.icon;
        } else if (exeIsMissing(current, entry.isPackaged)) {
            dropped.push_back(old);
            continue;
        } else {
            // A name that was only the old identity would show an outdated path. parseDocument
            // replaces an empty name with the identity when a saved store is loaded.
            if (entry.displayName == old) entry.displayName.clear();
            entry.identity = current;
            entry.exePath = current;
            loaded.seen[current] = entry;
        }
        moveEntry(loaded.pending, old, current);
        moveEntry(loaded.lastEndpoint, old, current);
        if (loaded.assigned.erase(old)) loaded.assigned.insert(current);
        // removed and names are filed under the stable key, not the identity. Equal keys need no
        // move, and moveEntry would erase the entry.
        const std::string oldKey = stableKeyOfPath(old), newKey = stableKeyOfPath(current);
        if (oldKey != newKey) {
            moveEntry(loaded.removed, oldKey, newKey);
            moveEntry(loaded.names, oldKey, newKey);
        }
    }
    // Only the sections filed by identity are cleared; removed and names keep their entries.
    // forgotten tells the caller which identities went.
    for (const std::string& identity : dropped) {
        loaded.pending.erase(identity);
        loaded.lastEndpoint.erase(identity);
        loaded.assigned.erase(identity);
        loaded.forgotten.push_back(identity);
    }
}

void parseDocument(const nlohmann::json& doc, LoadedStore& loaded) {
    // null and [] count as an empty store rather than as an error.
    if (doc.is_null() || (doc.is_array() && doc.empty())) return;
    if (!doc.is_object()) throw nlohmann::json::type_error::create(207, "the store is not an object", &doc);
    for (const auto& [key, value] : doc.items())
        if (!isSectionKey(key)) loaded.otherKeys[key] = value;
    readRemoved(doc, loaded.removed);
    readStringMap(doc, "names", loaded.names, true);
    if (const auto it = doc.find("assigned"); it != doc.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) loaded.assigned.insert(v.get<std::string>());
    readStringMap(doc, "pending", loaded.pending, false);
    if (const auto it = doc.find("seen"); it != doc.end() && it->is_array()) {
        for (const auto& element : *it) {
            if (!element.is_object()) continue;
            SeenApp app = readSeenEntry(element);
            if (app.identity.empty()) continue;
            // Tested before the entry is stored: for a program that is gone, seen gets nothing and
            // forgotten gets the identity.
            if (exeIsMissing(app.identity, app.isPackaged)) {
                loaded.forgotten.push_back(app.identity);
                continue;
            }
            if (app.displayName.empty()) app.displayName = app.identity;
            // With duplicate identities the later element wins.
            loaded.seen[app.identity] = app;
        }
    }
    readStringMap(doc, "lastEndpoint", loaded.lastEndpoint, false);
    // Has to come last: it renames identities in the sections read above, lastEndpoint included.
    carryOver(loaded);
}

}  // namespace

std::string lassoStorePath() {
    std::string path;
    bool invalid = false;
    if (readEnvUtf8(u"VOCARI_LASSO_STORE", path, &invalid)) return path;
    // An override reported as invalid gives no path at all, not the default one.
    if (invalid) return {};
    // The local application data folder is $XDG_DATA_HOME here, or
    // ~/.local/share when it is unset, empty or not an absolute path.
    std::string folder;
    if (readEnvUtf8(u"XDG_DATA_HOME", folder) && folder[0] == '/') {
    } else if (readEnvUtf8(u"HOME", folder)) {
        folder += "/.local/share";
    } else {
        return {};
    }
    folder += "/vocari";
    // With every folder above it that is missing, as on a fresh account;
    // an existing folder and any failure are ignored.
    SHCreateDirectoryExW(nullptr, toWide(folder).c_str(), nullptr);
    return folder + "/lasso-assignments.json";
}

// stage and error describe how far the read came, for the caller's message. text holds the file
// only when Read is returned; in the other outcomes it is empty.
ReadOutcome readFileFully(const std::string& path, std::string& text, std::string& stage, uint32_t& error,
                          uint64_t maxBytes) {
    text.clear();
    error = 0;
    stage = "opened";
    HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadOutcome::Missing
                                                                             : ReadOutcome::Unreadable;
    }
    stage = "read in full";
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        error = GetLastError();
        CloseHandle(file);
        return ReadOutcome::Unreadable;
    }
    // Checked before memory is taken for the text. error stays 0, since no system call failed.
    if (uint64_t(size.QuadPart) > maxBytes) {
        CloseHandle(file);
        return ReadOutcome::TooLarge;
    }
    try {
        text.resize(size_t(size.QuadPart));
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        CloseHandle(file);
        text.clear();
        return ReadOutcome::Unreadable;
    }
    size_t done = 0;
    while (done < text.size()) {
        // A file of 2500000 bytes is asked for as 1048576, 1048576 and 402848 bytes when each read
        // is filled.
        const DWORD chunk = DWORD(std::min<size_t>(kReadChunk, text.size() - done));
        DWORD got = 0;
        // A read that gives nothing before the measured size is reached means the file got
        // shorter. That counts as a failure, so a partial text is not passed on as whole.
        if (!ReadFile(file, text.data() + done, chunk, &got, nullptr) || got == 0) {
            error = got == 0 && GetLastError() == ERROR_SUCCESS ? ERROR_HANDLE_EOF : GetLastError();
            if (error == 0) error = ERROR_HANDLE_EOF;
            CloseHandle(file);
            text.clear();
            return ReadOutcome::Unreadable;
        }
        done += got;
    }
    CloseHandle(file);
    return ReadOutcome::Read;
}

// An empty error means success. After a failure loaded may be partly filled, because sections are
// stored as they are read, so error has to be looked at first.
void parseLassoStore(std::string& error, const std::string& text, LoadedStore& loaded) {
    error.clear();
    try {
        // The stream reader takes the first complete value and leaves what follows it.
        std::istringstream in(text);
        nlohmann::json doc;
        in >> doc;
        parseDocument(doc, loaded);
    } catch (const nlohmann::json::parse_error& e) {
        // This handler must stand before the general one, since parse_error derives from exception
        // and has the byte position. Text with no value in it, such as an empty file, ends here.
        error = "json error " + std::to_string(e.id) + " at byte " + std::to_string(e.byte);
    } catch (const nlohmann::json::exception& e) {
        error = "json error " + std::to_string(e.id);
    } catch (...) {
        error = "an unexpected error";
    }
}

std::string serializeLassoStore(const StoreSections& sections) {
    // Starting from the kept foreign keys lets them survive a save; the known sections are then
    // set over them.
    nlohmann::json doc = sections.otherKeys.is_object() ? sections.otherKeys : nlohmann::json::object();
    doc["assigned"] = nlohmann::json::array();
    doc["seen"] = nlohmann::json::array();
    doc["pending"] = nlohmann::json::object();
    doc["lastEndpoint"] = nlohmann::json::object();
    for (const std::string& identity : sections.assigned) doc["assigned"].push_back(identity);
    for (const auto& [identity, endpoint] : sections.pending) doc["pending"][identity] = endpoint;
    for (const auto& [identity, app] : sections.seen) {
        nlohmann::json entry = {{"displayName", app.displayName},
                                {"exePath", app.exePath},
                                {"identity", app.identity},
                                {"isPackaged", app.isPackaged},
                                {"lastSeenUnix", app.lastSeenUnix}};
        // chosen and icon are left out when they say nothing; readSeenEntry accepts their absence.
        if (app.chosen) entry["chosen"] = true;
        if (!app.icon.empty()) entry["icon"] = app.icon;
        doc["seen"].push_back(entry);
    }
    for (const auto& [identity, endpoint] : sections.lastEndpoint) doc["lastEndpoint"][identity] = endpoint;
    doc["removed"] = nlohmann::json::object();
    for (const auto& [key, when] : sections.removed) doc["removed"][key] = when;
    doc["names"] = nlohmann::json::object();
    for (const auto& [key, name] : sections.names) doc["names"][key] = name;
    // Text that is not valid UTF-8 makes dump throw, which the caller reports as a failed write.
    return doc.dump(2);
}

// True means nothing is left at the name, also when the file was already gone; suffix is then
// empty. On false, error holds the last move's failure.
bool moveAsideUnreadable(const std::string& path, std::string& suffix, uint32_t& error) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, ".unreadable-%Y%m%d-%H%M%S", &utc);
    error = 0;
    const WideString from = toWide(path);
    for (int attempt = 1; attempt <= 99; ++attempt) {
        suffix = stamp;
        if (attempt > 1) suffix += "-" + std::to_string(attempt);
        // Flags of 0 refuse to replace an existing file, so files set aside earlier stay. A taken
        // name leads to the next number, from -2 up to -99.
        if (MoveFileExW(from.c_str(), toWide(path + suffix).c_str(), 0)) return true;
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            suffix.clear();
            error = 0;
            return true;
        }
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

void printStoreLine(const std::string& line) {
    printOutLine("[vocari-engine] " + line);
}

void logStoreNotSaved(const std::string& reason, uint32_t error, const std::string& file) {
    std::string line = "lasso store not saved: " + reason;
    if (error != 0) line += " (Windows error " + std::to_string(error) + ")";
    if (!file.empty()) {
        line += " at " + file;
        const std::string what = whatStandsAtName(file);
        // The kind is added only when it helps to explain the failure, as in: at x.json, which is
        // a folder.
        if (what != "a file" && what != "nothing") line += ", which is " + what;
    }
    printStoreLine(line);
}

// Cuts the endpoint id out of a longer text, up to the next # or the end: a#{0.0.1}.{b}#c gives
// {0.0.1}.{b}. Without the marker the result is empty.
std::string mmDeviceIdPart(const std::string& text) {
    if (text.size() < 5) return {};
    const size_t start = text.find("{0.0.");
    if (start == std::string::npos) return {};
    const size_t end = text.find('#', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// True needs a clear answer from a present local drive, since the loading code drops entries on
// it. Packaged apps, paths without a drive letter, other drive types and errors such as access
// denied give false.
bool exeIsMissing(const std::string& path, bool isPackaged) {
    if (isPackaged || path.size() < 4 || path[1] != ':' || path[2] != '\\') return false;
    const WideString root = toWide(path.substr(0, 3));
    const UINT type = GetDriveTypeW(root.c_str());
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED) return false;
    if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES) return false;  // the volume is not present
    if (GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
