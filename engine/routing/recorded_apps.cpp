/*
 * Walks the subkeys of one fixed registry key of the current user and turns the default value of
 * each into a drive path, a package or path identity and a display name. Entries drop out when a
 * step yields nothing or a filter refuses them; of those sharing a stable key, the most recently
 * written executable stays. One Scan object carries filters and results through the enumeration,
 * and the app records are built after it ends. Listing and finding run this same scan, the first
 * with exclusions, the second with a single wanted identity. Manifests are read by plain text
 * search, and a failed lookup mostly shows as an empty string that the caller tests.
 */
#include "engine/routing/recorded_apps.h"

#include <cstdio>
#include <map>
#include <set>

#include "engine/base/text_env.h"
#include "engine/routing/app_display_name.h"
#include "engine/routing/app_identity.h"
#include "engine/routing/helper_process.h"
#include "engine/routing/running_apps.h"
#include "engine/routing/stable_key.h"
#include "platform/win/disk_files.h"
#include "platform/win/drives.h"
#include "platform/win/files.h"
#include "platform/win/packages.h"
#include "platform/win/registry.h"

namespace {

constexpr const char16_t* kRecordKey =
    u"Software\\Microsoft\\Internet Explorer\\LowRegistry\\Audio\\PolicyConfig\\PropertyStore";
constexpr DWORD kMaxEntries = 65536;
// A registry key name has at most 255 characters, so this leaves room for the terminator.
constexpr DWORD kNameChars = 256;
// Counted in bytes: 4096 hold 2048 UTF-16 units. A longer value makes the query fail, and that
// entry is skipped.
constexpr DWORD kValueBytes = 4096;
constexpr size_t kMaxFileBytes = 1048576;
constexpr LONG kNoMoreItems = 259;
constexpr LONG kMoreData = 234;
constexpr LONG kInsufficientBuffer = 122;
constexpr int kManifestSearchDepth = 12;

struct Candidate {
    std::string identity;
    WideString exePath;
    bool isPackaged = false;
    std::string displayName;
    // The file time as one number, 0 when it could not be read; a candidate with 0 therefore never
    // replaces another.
    uint64_t lastWrite = 0;
};

using DeviceTable = std::vector<std::pair<WideString, WideString>>;

// Changes only A to Z and keeps the length, so positions in the result also hold in the original
// text.
WideString lowerWide(WideString text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return text;
}

// The device path between the first "|" and the next "%b"; empty when the value has none.
WideString devicePathOfValue(const WideString& value) {
    // For example, "x|\Device\HarddiskVolume3\App\a.exe%b1" gives
    // "\Device\HarddiskVolume3\App\a.exe". The search for "%b" starts after the bar, so one before
    // it does not count.
    const size_t bar = value.find(u'|');
    if (bar == WideString::npos || value.size() - bar - 1 < 2) return {};
    const size_t end = value.find(u"%b", bar + 1);
    if (end == WideString::npos || end == bar + 1) return {};
    return value.substr(bar + 1, end - bar - 1);
}

bool isPlainFile(const WideString& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

uint64_t lastWriteOf(const WideString& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// The identity of an entry's executable and whether it is packaged; empty to skip it.
std::string identityOfExe(const WideString& drivePath, const std::string& utf8Path, bool& packaged) {
    // The position found in the lowercased copy is used on utf8Path below, so both must have the
    // same length.
    const std::string lower = toLowerAscii(utf8Path);
    const std::string marker = "\\windowsapps\\";
    const size_t at = lower.find(marker);
    packaged = false;
    if (at == std::string::npos) {
        std::string identity;
        // Three outcomes: no qualifying manifest makes the lowercased path the identity; a
        // manifest that names the application gives family!Id; an installed package whose manifest
        // does not settle on an application gives an empty identity, and the caller skips the
        // entry instead of listing it as an ordinary program.
        if (!readPackageManifest(drivePath, utf8Path, packageFamilyInstalled, identity)) return lower;
        packaged = !identity.empty();
        return identity;
    }
    const size_t folderStart = at + marker.size();
    const size_t folderEnd = utf8Path.find('\\', folderStart);
    if (folderStart >= utf8Path.size() || folderEnd == std::string::npos) return {};
    const std::string folder = utf8Path.substr(folderStart, folderEnd - folderStart);
    const std::string manifestPath = utf8Path.substr(0, folderEnd) + "\\AppxManifest.xml";
    const std::string identity =
        windowsAppsIdentity(folder, utf8Path.substr(folderEnd + 1), readWholeFile(utf8ToWide(manifestPath)));
    packaged = !identity.empty();
    return identity;
}

// The state of one enumeration. positionOfKey holds indexes into candidates, so a candidate may be
// replaced in place but must not be erased or reordered during the scan.
struct Scan {
    std::set<std::string> excluded;
    std::set<std::string> excludedKeys;
    std::set<std::string> taken;
    std::map<std::string, size_t> positionOfKey;
    std::map<std::string, std::string> packagedNames;
    std::vector<Candidate> candidates;
    // When not empty, the one identity to look for; entries with another identity are passed over.
    std::string wanted;
};

// Checks one registry value and adds or replaces a candidate. The file must exist now, since the
// record can name programs that are gone.
void considerEntry(Scan& scan, const DeviceTable& table, const WideString& value) {
    const WideString drivePath = dosPathOfDevicePath(devicePathOfValue(value), table);
    if (drivePath.empty() || !isPlainFile(drivePath)) return;
    const std::string utf8 = wideToUtf8(drivePath.c_str());
    if (utf8.empty()) return;
    const std::string fileName = fileNameOfPath(utf8);
    if (isOwnProcessName(toLowerAscii(fileName))) return;
    bool packaged = false;
    const std::string identity = identityOfExe(drivePath, utf8, packaged);
    if (identity.empty() || isInternalToolExe(identity)) return;
    if (!scan.wanted.empty() && identity != scan.wanted) return;
    // The identity is marked as taken before the later checks, so a further entry with the same
    // identity is dropped here, even when the first one was refused below.
    if (scan.excluded.count(identity) || !scan.taken.insert(identity).second) return;
    // Different identities can share a stable key, so the key is tested separately against the
    // exclusions and decides below which entries compete.
    const std::string key = stableKeyOfPath(identity);
    if (scan.excludedKeys.count(key)) return;
    std::string name;
    if (packaged) {
        const auto cached = scan.packagedNames.find(identity);
        name = cached != scan.packagedNames.end()
                   ? cached->second
                   : (scan.packagedNames[identity] = appsFolderDisplayName(utf8ToWide(identity)));
    }
    // Reached with an empty name by unpackaged programs and by packaged ones without a name in the
    // apps folder. The name must be settled before the helper check, which takes it as input.
    if (name.empty()) name = appDisplayNameOfExe(drivePath);
    if (isHelperProcess(fileName, toLowerAscii(utf8), name)) return;
    Candidate candidate{identity, drivePath, packaged, name, lastWriteOf(drivePath)};
    const auto known = scan.positionOfKey.find(key);
    if (known == scan.positionOfKey.end()) {
        // The current size is the index that the push_back on the next line fills.
        scan.positionOfKey[key] = scan.candidates.size();
        scan.candidates.push_back(std::move(candidate));
    } else if (candidate.lastWrite > scan.candidates[known->second].lastWrite) {
        // The newer file takes over the place of the older one, so the order stays that of first
        // appearance. With write times 100, 200 and 150 under one key, the second replaces the
        // first and the third is dropped; on a tie the earlier entry stays.
        scan.candidates[known->second] = std::move(candidate);
    }
}

// Reads the unnamed default value of one subkey. On failure it returns false and leaves value as
// it was.
bool readEntryValue(HKEY record, const WCHAR* name, WideString& value) {
    HKEY entry = nullptr;
    if (RegOpenKeyExW(record, name, 0, KEY_READ, &entry) != 0) return false;
    // One unit more than the size passed to the query, and zeroed, so the text is terminated even
    // when the stored string fills all 4096 bytes without a terminator.
    WCHAR data[kValueBytes / sizeof(WCHAR) + 1] = {};
    DWORD bytes = kValueBytes;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(entry, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
    RegCloseKey(entry);
    if (status != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // The returned size is in bytes and may include stored terminators, which are stripped next;
    // left in, they would become part of the last characters of the value.
    value.assign(data, bytes / sizeof(WCHAR));
    while (!value.empty() && value.back() == 0) value.pop_back();
    return true;
}

// Does the work for both listing and finding. An empty wanted means no restriction; a key that
// cannot be opened gives an empty list.
std::vector<AppRecord> openRecordedAppsKey(const std::vector<std::string>& excluded, const std::string& wanted) {
    HKEY record = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRecordKey, 0, KEY_READ, &record) != 0) return {};
    Scan scan;
    scan.wanted = wanted;
    for (const std::string& identity : excluded) {
        scan.excluded.insert(identity);
        // Excluding by stable key as well also hides other identities of the same application, not
        // just the exact one given.
        scan.excludedKeys.insert(stableKeyOfPath(identity));
    }
    // Built once per scan, because each entry needs it and building it queries 26 drive letters.
    const DeviceTable table = dosDeviceTable();
    for (DWORD index = 0; index < kMaxEntries; ++index) {
        WCHAR name[kNameChars];
        // Reset on each round, since the call overwrites it with the length of the name it
        // returned.
        DWORD length = kNameChars;
        const LSTATUS status = RegEnumKeyExW(record, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == kNoMoreItems) break;
        // A name that does not fit costs just this entry; the loop moves on to the next index.
        if (status == kMoreData) continue;
        if (status != 0) {
            std::printf("[lasso] the app record stopped reading at entry %lu (error %ld); listing what was read\n",
                        static_cast<unsigned long>(index), static_cast<long>(status));
            // Leaves the loop without returning, so the key is still closed and the candidates
            // found so far are still listed.
            break;
        }
        WideString value;
        if (readEntryValue(record, name, value)) considerEntry(scan, table, value);
    }
    RegCloseKey(record);
    std::vector<AppRecord> apps;
    for (const Candidate& c : scan.candidates) apps.push_back(makeAppRecord(c.identity, c.exePath, c.isPackaged, c.displayName));
    return apps;
}

}  // namespace

std::vector<AppRecord> listRecordedApps(const std::vector<std::string>& excludedIdentities) {
    return openRecordedAppsKey(excludedIdentities, "");
}

bool findRecordedApp(const std::string& identity, AppRecord& out) {
    if (identity.empty()) return false;
    // The comparison is exact, so identity must have the form the scan produces: a lowercased path
    // or family!Id. At most one record can come back, because an identity is taken once per scan.
    // When none does, out is untouched.
    const std::vector<AppRecord> found = openRecordedAppsKey({}, identity);
    if (found.empty()) return false;
    out = found.front();
    return true;
}

DeviceTable dosDeviceTable() {
    DeviceTable table;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        const WCHAR drive[3] = {letter, u':', 0};
        WCHAR target[260] = {};
        // The call can return several strings, each ending in a zero; building a WideString from
        // the buffer takes the first, which is the current mapping. Letters without a device are
        // left out.
        if (QueryDosDeviceW(drive, target, 260) == 0) continue;
        table.emplace_back(WideString(target), WideString(drive));
    }
    return table;
}

// Swaps the device prefix for its drive letter: with ("\Device\HarddiskVolume3", "C:") in the
// table, "\Device\HarddiskVolume3\App\a.exe" becomes "C:\App\a.exe". The first matching row wins;
// an empty path or an unknown device gives an empty result.
WideString dosPathOfDevicePath(const WideString& devicePath, const DeviceTable& table) {
    for (const auto& [device, drive] : table) {
        // Also guarantees that the index device.size() read below lies inside devicePath.
        if (device.size() >= devicePath.size()) continue;
        if (lowerWide(devicePath.substr(0, device.size())) != lowerWide(device)) continue;
        // The prefix must end at a separator, or "\Device\HarddiskVolume1" would match a path on
        // "\Device\HarddiskVolume12".
        if (devicePath[device.size()] != u'\\') continue;
        return drive + devicePath.substr(device.size());
    }
    return {};
}

bool readPackageManifest(const WideString& exePath, const std::string& utf8ExePath,
                         const std::function<bool(const WideString&)>& installed, std::string& identity) {
    identity.clear();
    const size_t lastSlash = exePath.rfind(u'\\');
    WideString folder = lastSlash == WideString::npos ? exePath : exePath.substr(0, lastSlash);
    bool found = false;
    for (int step = 0; step < kManifestSearchDepth && !found; ++step) {
        // Stops at the drive root: "C:" and "C:\" have at most 3 characters, so a manifest lying
        // there is not considered.
        if (folder.size() <= 3) return false;
        found = isPlainFile(folder + u"\\AppxManifest.xml");
        if (found) break;
        const size_t cut = folder.rfind(u'\\');
        if (cut == WideString::npos) return false;
        folder.resize(cut);
    }
    if (!found) return false;
    const std::string manifest = readWholeFile(folder + u"\\AppxManifest.xml");
    // Only the nearest manifest counts: one that does not qualify ends the search.
    const WideString family = parseManifestIdentity(manifest);
    if (family.empty() || !installed || !installed(family)) return false;
    const std::string utf8Folder = wideToUtf8(folder.c_str());
    // The path below the package folder starts after its separator: for "C:\App\bin\a.exe" in
    // "C:\App" it is cut at 7, giving "bin\a.exe". This relies on utf8ExePath being the same path
    // as exePath.
    if (!utf8Folder.empty() && utf8ExePath.size() > utf8Folder.size() + 1) {
        const std::string id = parseManifestApplication(manifest, utf8ExePath.substr(utf8Folder.size() + 1));
        if (!id.empty()) identity = wideToUtf8(family.c_str()) + "!" + id;
    }
    return true;
}

WideString parseManifestIdentity(const std::string& manifest) {
    const size_t at = manifest.find("<Identity ");
    if (at == std::string::npos) return {};
    const size_t end = manifest.find('>', at);
    if (end == std::string::npos) return {};
    const std::string tag = manifest.substr(at, end - at);
    WideString name = xmlTextToWide(xmlUnescape(xmlAttributeValue(tag, "Name")));
    WideString publisher = xmlTextToWide(xmlUnescape(xmlAttributeValue(tag, "Publisher")));
    if (name.empty() || publisher.empty()) return {};
    // The id only points into name and publisher, so both must stay alive and unchanged until the
    // second call. The other fields stay zero; the family name is formed from these two alone.
    PACKAGE_ID id{};
    id.name = name.data();
    id.publisher = publisher.data();
    UINT32 length = 0;
    // The first call, without a buffer, is expected to fail with this code and to report the
    // needed length, terminator included. The second call fills the buffer, and the resize
    // afterwards drops the terminator.
    if (PackageFamilyNameFromId(&id, &length, nullptr) != kInsufficientBuffer || length == 0) return {};
    WideString family(length, u'\0');
    if (PackageFamilyNameFromId(&id, &length, family.data()) != 0) return {};
    family.resize(std::char_traits<char16_t>::length(family.c_str()));
    return family;
}

bool packageFamilyInstalled(const WideString& family) {
    UINT32 count = 0;
    UINT32 bufferLength = 0;
    const LONG status = FindPackagesByPackageFamily(family.c_str(), PACKAGE_FILTER_HEAD | PACKAGE_FILTER_DIRECT, &count,
                                                    nullptr, &bufferLength, nullptr, nullptr);
    // No buffers are passed, so an installed family normally reports an insufficient buffer along
    // with its count; that counts as success here.
    return (status == 0 || status == kInsufficientBuffer) && count > 0;
}

WideString xmlTextToWide(const std::string& text) { return toWide(text); }

std::string windowsAppsIdentity(const std::string& packageFolder, const std::string& relativePath,
                                const std::string& manifest) {
    const size_t first = packageFolder.find('_');
    const size_t last = packageFolder.rfind('_');
    if (first == std::string::npos || first == 0 || first == last || last + 1 >= packageFolder.size()) return {};
    const std::string family = packageFolder.substr(0, first) + "_" + packageFolder.substr(last + 1);
    const std::string id = parseManifestApplication(manifest, relativePath);
    return id.empty() ? std::string() : family + "!" + id;
}

// Returns the Id of the application whose Executable equals the relative path, ignoring ASCII case
// and slash direction. Without a match, a manifest with exactly one Id still gives that one; with
// two or more the choice would be arbitrary, so the result is empty.
std::string parseManifestApplication(const std::string& manifest, const std::string& relativePath) {
    std::string wanted = relativePath;
    for (char& c : wanted)
        if (c == '/') c = '\\';
    wanted = toLowerAscii(wanted);
    std::string onlyId;
    int withId = 0;
    // The space at the end of the search text keeps the enclosing "<Applications>" element from
    // matching.
    for (size_t at = manifest.find("<Application "); at != std::string::npos;
         at = manifest.find("<Application ", at + 1)) {
        const size_t end = manifest.find('>', at);
        if (end == std::string::npos) break;
        const std::string tag = manifest.substr(at, end - at);
        const std::string id = xmlAttributeValue(tag, "Id");
        if (id.empty()) continue;
        if (++withId == 1) onlyId = id;
        std::string exe = xmlUnescape(xmlAttributeValue(tag, "Executable"));
        for (char& c : exe)
            if (c == '/') c = '\\';
        if (toLowerAscii(exe) == wanted) return id;
    }
    return withId == 1 ? onlyId : std::string();
}

std::string xmlAttributeValue(const std::string& tag, const std::string& name) {
    const std::string needle = name + "=\"";
    for (size_t at = tag.find(needle); at != std::string::npos; at = tag.find(needle, at + 1)) {
        if (at == 0) continue;
        const char before = tag[at - 1];
        // The name must follow white space, so a search for Name does not stop at the end of
        // DisplayName.
        if (before != ' ' && before != '\t' && before != '\r' && before != '\n') continue;
        const size_t start = at + needle.size();
        const size_t close = tag.find('"', start);
        return close == std::string::npos ? std::string() : tag.substr(start, close - start);
    }
    return {};
}

// Works in a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". An ampersand that starts none of these five entities is copied unchanged.
std::string xmlUnescape(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, character] : kEntities) {
                if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    out += character;
                    i += std::char_traits<char>::length(entity);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string readWholeFile(const WideString& path) {
    // Sharing is not denied, so other programs can keep reading or writing the file while it is
    // open here.
    FILE* file = _wfsopen(path.c_str(), u"rb", _SH_DENYNO);
    if (!file) return {};
    std::string bytes;
    char chunk[8192];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, got);
        // Exactly 1048576 bytes still pass. One more clears the text, so a caller sees an empty
        // file and never a truncated manifest; the break still leads to the fclose.
        if (bytes.size() > kMaxFileBytes) {
            bytes.clear();
            break;
        }
    }
    std::fclose(file);
    return bytes;
}
