/*
 * Keeps a package list in the machine's JSON and answers the Windows package queries from it.
 * Installing stores just name, publisher and version; family and full names are derived again on
 * every lookup through the same publisher hash, so both queries agree on them. The two query
 * functions report needed sizes in WCHARs including terminators, which lets a caller ask once for
 * the size and again with a buffer.
 */
#include "platform/sim/sim_packages.h"

#include <cstring>

#include "platform/sim/ascii_lower.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_text.h"
#include "platform/win/packages.h"

namespace {

constexpr const char* kPackagesSection = "packages";
constexpr LONG kInvalidParameter = 87;
constexpr LONG kInsufficientBuffer = 122;

// 64 bits of the publisher's UTF-16 text (FNV-1a), written as 13 digits of
// the lower-case Crockford alphabet, the form of Windows' publisher ids.
std::string publisherIdOf(const std::string& publisher) {
    uint64_t hash = 14695981039346656037ull;
    for (const char16_t unit : simWideOf(publisher)) {
        // Low byte first, so the hash does not depend on the host's byte order.
        for (const uint8_t byte : {uint8_t(unit & 0xFF), uint8_t(unit >> 8)}) {
            hash ^= byte;
            hash *= 1099511628211ull;
        }
    }
    static constexpr char kDigits[] = "0123456789abcdefghjkmnpqrstvwxyz";
    std::string id(13, '0');
    // 65 bits: the hash and one zero bit, five bits a digit.
    for (int digit = 12; digit >= 0; --digit) {
        // The last digit gets shift -1, meaning the hash's low four bits followed by the zero bit.
        // The digit before it starts at bit 4, and the first at bit 59, taking the top five bits.
        const int shift = (12 - digit) * 5 - 1;
        const uint64_t bits = shift < 0 ? (hash << 1) : (hash >> shift);
        id[size_t(digit)] = kDigits[bits & 31];
    }
    return id;
}

SimPackage packageOf(const nlohmann::json& entry) {
    SimPackage p;
    p.name = entry.value("name", "");
    p.publisher = entry.value("publisher", "");
    p.version = entry.value("version", "1.0.0.0");
    return p;
}

std::string utf8OrEmpty(LPCWSTR text) { return text ? simUtf8Of(text) : std::string(); }

}  // namespace

// The version is left out, so a package keeps its family name when it is updated.
std::string simPackageFamilyName(const std::string& name, const std::string& publisher) {
    return name + "_" + publisherIdOf(publisher);
}

std::string simPackageFullName(const SimPackage& package) {
    return package.name + "_" + package.version + "_neutral__" + publisherIdOf(package.publisher);
}

// Returns an error text, or an empty string on success.
std::string installSimPackage(const SimPackage& package) {
    if (package.name.empty() || package.publisher.empty()) return "a package needs a name and a publisher";
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& list = m[kPackagesSection];
        // A missing section reads as null here and becomes an empty array before the search.
        if (!list.is_array()) list = nlohmann::json::array();
        const nlohmann::json entry = {{"name", package.name}, {"publisher", package.publisher}, {"version", package.version}};
        for (nlohmann::json& existing : list) {
            // Name and publisher together identify a package, compared exactly. Installing the
            // same pair with another version replaces the entry instead of adding a second one.
            if (existing.value("name", "") == package.name && existing.value("publisher", "") == package.publisher) {
                existing = entry;
                return;
            }
        }
        list.push_back(entry);
    });
    return "";
}

std::vector<SimPackage> simPackages() {
    std::vector<SimPackage> out;
    const nlohmann::json machine = loadMachineJson();
    const auto list = machine.find(kPackagesSection);
    if (list == machine.end() || !list->is_array()) return out;
    for (const nlohmann::json& entry : *list)
        if (entry.is_object()) out.push_back(packageOf(entry));
    return out;
}

LONG PackageFamilyNameFromId(const PACKAGE_ID* packageId, UINT32* length, LPWSTR packageFamilyName) {
    if (!packageId || !length) return kInvalidParameter;
    const std::string name = utf8OrEmpty(packageId->name);
    const std::string publisher = utf8OrEmpty(packageId->publisher);
    if (name.empty() || publisher.empty()) return kInvalidParameter;
    const WideString family = simWideOf(simPackageFamilyName(name, publisher));
    const UINT32 needed = UINT32(family.size() + 1);
    // The caller's capacity must be read before the needed size overwrites it. A null buffer
    // counts as too small, whatever the length says.
    if (!packageFamilyName || *length < needed) {
        *length = needed;
        return kInsufficientBuffer;
    }
    std::memcpy(packageFamilyName, family.c_str(), needed * sizeof(WCHAR));
    *length = needed;
    return 0;
}

LONG FindPackagesByPackageFamily(LPCWSTR packageFamilyName, UINT32, UINT32* count, LPWSTR* packageFullNames,
                                 UINT32* bufferLength, WCHAR* buffer, UINT32* packageProperties) {
    if (!packageFamilyName || !count || !bufferLength) return kInvalidParameter;
    const std::string family = simUtf8Of(packageFamilyName);
    std::vector<WideString> fullNames;
    // Family names match regardless of ASCII case, and an unknown family simply leaves the list
    // empty.
    for (const SimPackage& p : simPackages())
        if (asciiEqualIgnoringCase(simPackageFamilyName(p.name, p.publisher), family))
            fullNames.push_back(simWideOf(simPackageFullName(p)));
    UINT32 needed = 0;
    for (const WideString& n : fullNames) needed += UINT32(n.size() + 1);
    // Both counters are input and output, so the capacities are tested before the next lines
    // replace them with the required amounts.
    const bool fits = packageFullNames && buffer && *count >= fullNames.size() && *bufferLength >= needed;
    *count = UINT32(fullNames.size());
    *bufferLength = needed;
    // No match is a success with both counters at zero, even when the caller passed no buffers.
    if (fullNames.empty()) return 0;
    if (!fits) return kInsufficientBuffer;
    WCHAR* at = buffer;
    for (size_t i = 0; i < fullNames.size(); ++i) {
        // The names lie back to back in the caller's buffer, and each pointer refers into it, so
        // the pointers last only as long as that buffer. Names of 20 and 30 characters need 52
        // WCHARs, with the second starting at index 21.
        packageFullNames[i] = at;
        std::memcpy(at, fullNames[i].c_str(), (fullNames[i].size() + 1) * sizeof(WCHAR));
        at += fullNames[i].size() + 1;
        if (packageProperties) packageProperties[i] = 0;
    }
    return 0;
}
