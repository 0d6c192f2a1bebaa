/*
 * Turns the text a scan child prints into the result for one file. Output lines go through
 * noteScanOutputLine, which keeps the latest that is not blank; after the child has exited,
 * readScanDescription parses that line as JSON. A missing key takes a default, while a key of the
 * wrong type refuses the whole description.
 */
#include "engine/plugins/scan_description.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace {
using nlohmann::json;

bool isBlank(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos;
}

// Only an absent key gives the fallback; a key that is present with null or a number fails.
bool readText(const json& object, const char* key, const std::string& fallback, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) {
        out = fallback;
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A count beyond the signed 32-bit range is refused rather than converted.
bool readCount(const json& object, const char* key, int32_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) {
        out = 0;
        return true;
    }
    if (!it->is_number()) return false;
    // Fractions are cut toward zero, so 2.9 counts as 2 and -0.5 as 0.
    const double value = std::trunc(it->get<double>());
    // Whole numbers are compared in their own signedness: 2147483648 is refused here, before the
    // narrowing could wrap it to a negative count.
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max())) return false;
        } else {
            const int64_t whole = it->get<int64_t>();
            if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max())
                return false;
        }
        out = static_cast<int32_t>(it->get<int64_t>());
        return true;
    }
    // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
    if (!(value >= double(std::numeric_limits<int32_t>::min()) && value <= double(std::numeric_limits<int32_t>::max())))
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

bool readFlag(const json& object, const char* key, bool& out) {
    const auto it = object.find(key);
    if (it == object.end()) {
        out = false;
        return true;
    }
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// Stops at the first field of a wrong type, leaving the record partly filled. An entry without a
// path gets the path of the scanned file.
bool readPluginEntry(const json& entry, const std::string& scannedPath, PluginRecord& record) {
    return entry.is_object() && readText(entry, "uid", "", record.uid) && readText(entry, "ref", "", record.ref) &&
           readText(entry, "name", "", record.name) && readText(entry, "manufacturer", "", record.manufacturer) &&
           readText(entry, "version", "", record.version) && readText(entry, "category", "", record.category) &&
           readText(entry, "path", scannedPath, record.path) && readCount(entry, "numInputs", record.numInputs) &&
           readCount(entry, "numOutputs", record.numOutputs) && readFlag(entry, "isInstrument", record.isInstrument);
}

// An array gives its elements, an object its member values in key order, null
// nothing, and any other value itself.
std::vector<const json*> pluginEntries(const json& plugins) {
    // The pointers lead into the caller's JSON value and hold only while it lives.
    std::vector<const json*> entries;
    if (plugins.is_null()) return entries;
    if (plugins.is_array() || plugins.is_object()) {
        for (const json& entry : plugins) entries.push_back(&entry);
    } else {
        entries.push_back(&plugins);
    }
    return entries;
}
}  // namespace

void noteScanOutputLine(std::string& lastLine, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!isBlank(line)) lastLine = std::move(line);
}

bool readScanDescription(const std::string& lastLine, const std::string& scannedPath, ScanResult& result) {
    // With exceptions switched off, bad JSON gives a discarded value, which is not an object and
    // fails the next test.
    const json description = json::parse(lastLine, nullptr, false);
    if (!description.is_object()) return false;
    std::string verdict;
    if (!readText(description, "verdict", "unreadable", verdict)) return false;
    result.verdict = parseVerdict(verdict);
    if (!readText(description, "detail", "", result.detail)) return false;
    const auto plugins = description.find("plugins");
    // A description without plugins is usable; the list just stays empty.
    if (plugins == description.end()) return true;
    for (const json* entry : pluginEntries(*plugins)) {
        PluginRecord record;
        // Entries read before the bad one stay in the result, so the caller has to reset it.
        if (!readPluginEntry(*entry, scannedPath, record)) return false;
        result.plugins.push_back(std::move(record));
    }
    return true;
}
