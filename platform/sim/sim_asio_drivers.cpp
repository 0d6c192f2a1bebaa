/*
 * Keeps the simulated ASIO drivers as entries of the machine JSON's `asio` array and mirrors their
 * registration into the registry. Finders convert the stored entries to setups; writers edit the
 * array inside updateMachineJson callbacks. Notices sit in the same entry but are not part of the
 * setup, so code that replaces an entry has to carry them over. Stepping a driver and reading its
 * buffers bypass the JSON and call into the driver library already loaded in this process.
 */
#include "platform/sim/sim_asio_drivers.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"
#include "platform/sim/registry_store.h"

using nlohmann::json;

namespace {

json channelsToJson(const std::vector<SimAsioChannel>& channels) {
    json list = json::array();
    for (const auto& c : channels) list.push_back({{"name", c.name}, {"type", c.type}});
    return list;
}

// Anything but an array gives no channels; a channel without a type gets 18, the default of
// SimAsioChannel.
std::vector<SimAsioChannel> channelsFromJson(const json& list) {
    std::vector<SimAsioChannel> channels;
    if (!list.is_array()) return channels;
    for (const auto& c : list) channels.push_back({c.value("name", std::string()), c.value("type", 18L)});
    return channels;
}

// Driver names are also registry key names, so they are matched by the registry's own rule. CLSIDs
// are compared the same way.
bool sameName(const std::string& a, const std::string& b) { return registryNamesEqual(a, b); }

// Creates the array when it is missing or of another type. The reference points into `machine` and
// must not outlive the update callback.
json& driverList(json& machine) {
    json& list = machine["asio"];
    if (!list.is_array()) list = json::array();
    return list;
}

// The pointer leads into `list`, so adding or erasing entries can invalidate it.
json* findEntry(json& list, const std::string& name) {
    for (auto& entry : list)
        if (sameName(entry.value("name", std::string()), name)) return &entry;
    return nullptr;
}

// Writing stops at the first value that fails, and values written before it stay.
std::string registerDriver(const SimAsioDriverSetup& setup) {
    if (!registrySetString("HKLM\\SOFTWARE\\ASIO\\" + setup.name, "CLSID", setup.clsid) ||
        !registrySetString("HKLM\\SOFTWARE\\ASIO\\" + setup.name, "Description", setup.name))
        return "the registry cannot be written";
    // The ASIO key above is already written, so an unregistered driver is still listed, but this
    // call writes no class for its CLSID.
    if (!setup.registered) return "";
    const std::string classKey = "HKCR\\CLSID\\" + setup.clsid;
    if (!registrySetString(classKey, "", setup.name) ||
        !registrySetString(classKey + "\\InprocServer32", "", simAsioLibraryPath()) ||
        !registrySetString(classKey + "\\InprocServer32", "ThreadingModel", "Both"))
        return "the registry cannot be written";
    return "";
}

// Finds the parent key and erases the last name from its `keys`, along with everything nested
// under it. For HKLM, SOFTWARE, ASIO, X the root is HKLM, the parent path is SOFTWARE, ASIO, and X
// is erased. A missing parent or key is no error.
void eraseKey(json& tree, const std::string& path) {
    std::vector<std::string> names = splitRegistryPath(path);
    // With a single name the range for the parent would end before it begins; this also keeps a
    // root from being erased.
    if (names.size() < 2) return;
    RegistryPath parent{names.front(), std::vector<std::string>(names.begin() + 1, names.end() - 1)};
    json* node = findRegistryKey(tree, parent, false);
    if (!node || !node->contains("keys")) return;
    json& keys = (*node)["keys"];
    // A direct lookup would match the exact spelling only, so the names are compared one by one.
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (sameName(it.key(), names.back())) {
            keys.erase(it);
            return;
        }
    }
}

}  // namespace

// Each key here has its counterpart in simAsioSetupFromJson, and a field added to one needs the
// other. Notices are left out on purpose of the setup's shape: callers that replace an entry copy
// them across.
json simAsioSetupToJson(const SimAsioDriverSetup& s) {
    json refusals = json::object();
    // Refusals become an object keyed by call, so if a call is listed twice the later error is
    // kept.
    for (const auto& [call, error] : s.refusals) refusals[call] = error;
    return {{"name", s.name},
            {"clsid", s.clsid},
            {"registered", s.registered},
            {"inputs", channelsToJson(s.inputs)},
            {"outputs", channelsToJson(s.outputs)},
            {"bufferSize",
             {{"min", s.minSize}, {"max", s.maxSize}, {"preferred", s.preferredSize}, {"granularity", s.granularity}}},
            {"rates", s.rates},
            {"rate", s.rate},
            {"keepsRate", s.keepsRate},
            {"answersOwnClsid", s.answersOwnClsid},
            {"manualClock", s.manualClock},
            {"stalled", s.stalled},
            {"initRefusal", s.initRefusal},
            {"refusals", refusals},
            {"input", {{"frequency", s.inputFrequency}, {"level", s.inputLevel}}}};
}

SimAsioDriverSetup simAsioSetupFromJson(const json& j) {
    SimAsioDriverSetup s;
    s.name = j.value("name", std::string());
    s.clsid = j.value("clsid", std::string());
    // An entry without a CLSID gets the one derived from its name, the same at each read, so
    // lookups by CLSID still find it.
    if (s.clsid.empty()) s.clsid = simAsioClsidFor(s.name);
    s.registered = j.value("registered", true);
    s.inputs = channelsFromJson(j.value("inputs", json::array()));
    s.outputs = channelsFromJson(j.value("outputs", json::array()));
    const json sizes = j.value("bufferSize", json::object());
    // The struct's own defaults serve as fallbacks: an entry giving only a `min` of 128 keeps 2048
    // as maximum and 256 as preferred size.
    s.minSize = sizes.value("min", s.minSize);
    s.maxSize = sizes.value("max", s.maxSize);
    s.preferredSize = sizes.value("preferred", s.preferredSize);
    s.granularity = sizes.value("granularity", s.granularity);
    // Without an array the default rates stay, whereas an empty array means the driver offers
    // none.
    if (j.contains("rates") && j["rates"].is_array()) s.rates = j["rates"].get<std::vector<double>>();
    s.rate = j.value("rate", s.rate);
    s.keepsRate = j.value("keepsRate", false);
    s.answersOwnClsid = j.value("answersOwnClsid", true);
    s.manualClock = j.value("manualClock", false);
    s.stalled = j.value("stalled", false);
    s.initRefusal = j.value("initRefusal", std::string());
    if (j.contains("refusals") && j["refusals"].is_object())
        for (const auto& [call, error] : j["refusals"].items()) s.refusals.emplace_back(call, error.get<long>());
    const json input = j.value("input", json::object());
    s.inputFrequency = input.value("frequency", s.inputFrequency);
    s.inputLevel = input.value("level", s.inputLevel);
    return s;
}

std::vector<SimAsioDriverSetup> simAsioDrivers() {
    std::vector<SimAsioDriverSetup> drivers;
    const json list = machineSection("asio");
    if (!list.is_array()) return drivers;
    for (const auto& entry : list) drivers.push_back(simAsioSetupFromJson(entry));
    return drivers;
}

std::optional<SimAsioDriverSetup> findSimAsioDriver(const std::string& name) {
    for (auto& d : simAsioDrivers())
        if (sameName(d.name, name)) return d;
    return std::nullopt;
}

std::optional<SimAsioDriverSetup> findSimAsioDriverByClsid(const std::string& clsid) {
    for (auto& d : simAsioDrivers())
        if (sameName(d.clsid, clsid)) return d;
    return std::nullopt;
}

// The comparison is strict: with serials 1 to 5 and `after` 3, notices 4 and 5 are returned. An
// unknown driver gives an empty list, not an error.
std::vector<SimAsioNotice> simAsioNotices(const std::string& name, uint64_t after) {
    std::vector<SimAsioNotice> notices;
    const json list = machineSection("asio");
    if (!list.is_array()) return notices;
    for (const auto& entry : list) {
        if (!sameName(entry.value("name", std::string()), name)) continue;
        for (const auto& n : entry.value("notices", json::array())) {
            SimAsioNotice notice{n.value("serial", uint64_t(0)), n.value("kind", std::string()), n.value("rate", 0.0)};
            if (notice.serial > after) notices.push_back(notice);
        }
    }
    return notices;
}

// Gives 0 when there are no notices, which is below the first serial posted, 1. Passing the result
// to simAsioNotices later yields only what was posted since.
uint64_t lastSimAsioNoticeSerial(const std::string& name) {
    uint64_t last = 0;
    for (const auto& n : simAsioNotices(name, 0)) last = std::max(last, n.serial);
    return last;
}

std::string simAsioLibraryPath() { return std::string(VOCARI_SIM_LIBRARY_DIR) + "/libvocari-sim-asio.so"; }

std::string simAsioClsidFor(const std::string& name) {
    // FNV-1a over the name, spread over the GUID's fields.
    uint64_t h = 1469598103934665603ull;
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended into the upper
    // bits of the hash.
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    // The first four fields use up all 64 bits of `h`, so the last 48 bits of the text come from
    // this second mix.
    uint64_t g = h * 0x9E3779B97F4A7C15ull;
    // The text is 38 characters with braces and dashes, 39 with the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{A510%04X-%04X-%04X-%04X-%012llX}", unsigned(h & 0xFFFF),
                  unsigned((h >> 16) & 0xFFFF), unsigned((h >> 32) & 0xFFFF), unsigned((h >> 48) & 0xFFFF),
                  static_cast<unsigned long long>(g & 0xFFFFFFFFFFFFull));
    return text;
}

std::string addSimAsioDriver(SimAsioDriverSetup setup) {
    if (setup.name.empty()) return "a driver needs a name";
    if (setup.clsid.empty()) setup.clsid = simAsioClsidFor(setup.name);
    updateMachineJson([&](json& machine) {
        json& list = driverList(machine);
        json entry = simAsioSetupToJson(setup);
        if (json* old = findEntry(list, setup.name)) {
            // Replacing a driver keeps its notices, so serials go on rising. If they restarted at
            // 1, a reader that remembers serial 5 would miss the next five notices.
            entry["notices"] = old->value("notices", json::array());
            *old = entry;
        } else {
            list.push_back(entry);
        }
    });
    return registerDriver(setup);
}

std::string removeSimAsioDriver(const std::string& name) {
    // Read before the entry is erased, because the registry cleanup below needs its CLSID.
    auto setup = findSimAsioDriver(name);
    if (!setup) return "no ASIO driver named " + name;
    updateMachineJson([&](json& machine) {
        json& list = driverList(machine);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (sameName(it->value("name", std::string()), name)) {
                list.erase(it);
                break;
            }
        }
    });
    withRegistry(true, [&](json& tree) {
        eraseKey(tree, "HKLM\\SOFTWARE\\ASIO\\" + setup->name);
        eraseKey(tree, "HKCR\\CLSID\\" + setup->clsid);
    });
    return "";
}

std::string changeSimAsioDriver(const std::string& name, const std::function<void(SimAsioDriverSetup&)>& change) {
    auto setup = findSimAsioDriver(name);
    if (!setup) return "no ASIO driver named " + name;
    // The change is applied to a copy, before the update begins; the registry is not touched
    // afterwards.
    change(*setup);
    std::string reason;
    updateMachineJson([&](json& machine) {
        json* entry = findEntry(driverList(machine), name);
        // The driver is looked up again, as it may have been removed since the copy was read.
        // `reason` carries that failure out of the callback.
        if (!entry) {
            reason = "no ASIO driver named " + name;
            return;
        }
        json replaced = simAsioSetupToJson(*setup);
        replaced["notices"] = entry->value("notices", json::array());
        *entry = replaced;
    });
    return reason;
}

std::string postSimAsioNotice(const std::string& name, const std::string& kind, double rate) {
    static const char* const kinds[] = {"reset", "resync", "latencies", "buffer-size", "rate"};
    bool known = false;
    // The kind is checked before the document is opened for editing, so an unknown one changes
    // nothing.
    for (const char* k : kinds) known = known || kind == k;
    if (!known) return "a notice is reset, resync, latencies, buffer-size or rate, not " + kind;
    std::string reason;
    updateMachineJson([&](json& machine) {
        json* entry = findEntry(driverList(machine), name);
        if (!entry) {
            reason = "no ASIO driver named " + name;
            return;
        }
        json& notices = (*entry)["notices"];
        if (!notices.is_array()) notices = json::array();
        uint64_t serial = 0;
        // The next serial is one above the highest present: 1, 2 and 5 are followed by 6, and an
        // empty list starts at 1.
        for (const auto& n : notices) serial = std::max(serial, n.value("serial", uint64_t(0)));
        notices.push_back({{"serial", serial + 1}, {"kind", kind}, {"rate", rate}});
    });
    return reason;
}

std::string changeSimAsioBlock(const std::string& name, long frames) {
    if (frames < 1) return "a buffer size is at least 1 frame, not " + std::to_string(frames);
    const std::string reason = changeSimAsioDriver(name, [&](SimAsioDriverSetup& s) {
        s.preferredSize = frames;
        // The range only ever widens. From 64 to 2048, a size of 32 lowers the minimum to 32, 4096
        // raises the maximum to 4096, and 512 moves neither.
        s.minSize = std::min(s.minSize, frames);
        s.maxSize = std::max(s.maxSize, frames);
    });
    // The notice goes out only once the new size is stored, so a host that rereads the setup on
    // receiving it finds that size.
    return reason.empty() ? postSimAsioNotice(name, "buffer-size") : reason;
}

namespace {
// RTLD_NOLOAD gives a handle only if the library is already in this process, and null otherwise. A
// handle adds a reference, which each caller gives back with dlclose.
void* loadedDriverLibrary() { return ::dlopen(simAsioLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL); }
}  // namespace

long stepSimAsioDriver(const std::string& name, long switches) {
    void* lib = loadedDriverLibrary();
    if (!lib) return -1;
    using StepFn = long (*)(const char*, long);
    // dlsym finds the function by name alone and the cast checks nothing, so StepFn has to match
    // the library's exported signature.
    auto step = reinterpret_cast<StepFn>(::dlsym(lib, "VocariSimAsioStep"));
    // A library without the symbol gives -1, the same answer as a library that is not loaded.
    long made = step ? step(name.c_str(), switches) : -1;
    ::dlclose(lib);
    return made;
}

void* simAsioDriverBuffer(const std::string& name, long index, long half) {
    void* lib = loadedDriverLibrary();
    if (!lib) return nullptr;
    using BufferFn = void* (*)(const char*, long, long);
    auto buffer = reinterpret_cast<BufferFn>(::dlsym(lib, "VocariSimAsioBuffer"));
    // The buffer belongs to the driver. The dlclose below drops only the reference taken here, so
    // the pointer remains usable while the host keeps the library loaded and the driver keeps its
    // buffers.
    void* found = buffer ? buffer(name.c_str(), index, half) : nullptr;
    ::dlclose(lib);
    return found;
}
