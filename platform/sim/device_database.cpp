/*
 * Keeps the simulated devices as a JSON document that is loaded, handed to a callback and
 * optionally written back, all under one file lock. The first use builds the document from the
 * machine description, numbers the devices and writes their driver values to the simulated
 * registry. The remaining functions work on a single device record, deriving its registry path,
 * interface paths and status bits, or use the same document to hold errors that named calls are to
 * return.
 */
#include "platform/sim/device_database.h"

#include <cerrno>
#include <cstdio>

#include "platform/sim/driver_config.h"
#include "platform/sim/registry_store.h"
#include "platform/sim/sim_refusal.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state_files.h"
#include "platform/win/setupapi.h"

namespace {

void writeDriverKey(const nlohmann::json& device) {
    std::string path = deviceDriverKeyPath(device);
    if (path.empty() || !device["driver"].is_object()) return;
    std::vector<std::string> names = splitRegistryPath(path);
    // During seeding this runs while devices.lock is held, so code that needs both must enter the
    // device database first and the registry second; the reverse order could deadlock.
    withRegistry(true, [&](nlohmann::json& tree) {
        nlohmann::json* key = findRegistryKey(tree, RegistryPath{"HKLM", names}, true);
        for (auto& [name, v] : device["driver"].items()) (*key)["values"][name] = registryValueFromSeed(v);
    });
}

nlohmann::json seededDatabase() {
    nlohmann::json db = {{"devices", nlohmann::json::array()}, {"nextDevInst", 1}, {"failures", nlohmann::json::object()}};
    nlohmann::json seed = machineDescriptionSection("devices");
    if (!seed.is_array()) return db;
    int classIndex = 0;
    for (nlohmann::json device : seed) {
        if (!device.is_object()) continue;
        int inst = db["nextDevInst"].get<int>();
        device["devInst"] = inst;
        db["nextDevInst"] = inst + 1;
        // A number is used up just for devices that have a driver but no key of their own. It runs
        // on across classes: the first such device gets "{class}\0000", the next "{class}\0001",
        // whatever its class.
        if (device.contains("driver") && !device["driver"].is_null() && !device.contains("driverKey")) {
            char key[96];
            std::snprintf(key, sizeof key, "%s\\%04d", device.value("classGuid", "{00000000-0000-0000-0000-000000000000}").c_str(),
                          classIndex++);
            device["driverKey"] = key;
        }
        writeDriverKey(device);
        db["devices"].push_back(device);
    }
    return db;
}

}  // namespace

const std::vector<std::string>& virtualDriverReferenceStrings() {
    static const std::vector<std::string> refs = {"wavebus1",    "wavebus2",           "wavebus3",  "wavebus4",
                                                  "wavebus5",    "wavebus6",           "wavedesktop", "wavecommunications",
                                                  "wavecable",   "wavecable2",         "wavecable3", "wavecable4"};
    return refs;
}

void withDeviceDatabase(bool write, const std::function<void(nlohmann::json&)>& fn) {
    withSimFileLock("devices.lock", [&] {
        std::string path = simPath("devices.json");
        nlohmann::json db;
        // Parsing without exceptions turns malformed text into a non-object, which is then
        // reseeded like a missing file. A read error other than a missing file is refused instead,
        // so an existing database is not replaced because of it.
        if (std::string text; readStateFile(path, text)) db = nlohmann::json::parse(text, nullptr, false);
        else if (errno != ENOENT) throw SimRefusal(simFileRefusal("device database", path, "read", errno));
        bool fresh = false;
        if (!db.is_object()) {
            db = seededDatabase();
            fresh = true;
        }
        fn(db);
        // A newly seeded database is saved even for a read, so the device numbers just handed out
        // stay the same for the next caller. If fn throws, this line is not reached and the stored
        // file stays as it was.
        if ((write || fresh) && !replaceStateFile(path, db.dump(1) + "\n"))
            throw SimRefusal(simFileRefusal("device database", path, "written", errno));
    });
}

std::string deviceDriverKeyPath(const nlohmann::json& device) {
    if (!device.contains("driverKey") || !device["driverKey"].is_string()) return "";
    return "SYSTEM\\CurrentControlSet\\Control\\Class\\" + device["driverKey"].get<std::string>();
}

std::vector<std::string> deviceInterfacePaths(const nlohmann::json& device) {
    std::vector<std::string> refs;
    const nlohmann::json& ifaces = device.contains("interfaces") ? device["interfaces"] : nlohmann::json(nullptr);
    // "interfaces" is either an array of complete paths, used as they stand, or this keyword,
    // which expands to one path per reference string. Other values give no paths.
    if (ifaces.is_string() && ifaces.get<std::string>() == "vocari") refs = virtualDriverReferenceStrings();
    std::vector<std::string> paths;
    if (ifaces.is_array())
        for (auto& p : ifaces) paths.push_back(p.get<std::string>());
    std::string instance = device.value("instanceId", "");
    // Backslashes separate the parts of an interface path, so those in the instance id become '#':
    // ROOT\MEDIA\0000 turns into ROOT#MEDIA#0000.
    for (char& c : instance)
        if (c == '\\') c = '#';
    for (const std::string& ref : refs) paths.push_back("\\\\?\\" + instance + "#" + kAudioInterfaceClass + "\\" + ref);
    return paths;
}

bool deviceHasHardwareId(const nlohmann::json& device, const std::string& id) {
    if (!device.contains("hardwareIds") || !device["hardwareIds"].is_array()) return false;
    for (auto& h : device["hardwareIds"])
        if (h.is_string() && registryNamesEqual(h.get<std::string>(), id)) return true;
    return false;
}

std::string virtualDriverInterfacePath(const std::string& referenceString) {
    std::string found;
    try {
        withDeviceDatabase(false, [&](nlohmann::json& db) {
            for (auto& d : db["devices"]) {
                if (!d.value("present", true) || !deviceHasHardwareId(d, kVirtualDeviceHardwareId)) continue;
                for (auto& p : deviceInterfacePaths(d))
                    if (p.size() > referenceString.size() &&
                        p.compare(p.size() - referenceString.size() - 1, std::string::npos, "\\" + referenceString) ==
                            0) {
                        found = p;
                        return;
                    }
            }
        });
    } catch (const SimRefusal& refused) {
        // The topology still answers, with the path a fresh machine gives.
        reportSimRefusal(refused.what());
    }
    if (found.empty())
        found = std::string("\\\\?\\ROOT#MEDIA#0000#") + kAudioInterfaceClass + "\\" + referenceString;
    return found;
}

void injectDeviceDatabaseFailure(const std::string& call, uint32_t error) {
    withDeviceDatabase(true, [&](nlohmann::json& db) {
        if (error) db["failures"][call] = error;
        else db["failures"].erase(call);
    });
}

// Returns 0 when no error is set for the call, so callers can use the result directly as a
// condition.
uint32_t deviceDatabaseFailure(const nlohmann::json& db, const std::string& call) {
    if (!db.contains("failures") || !db["failures"].contains(call)) return 0;
    return db["failures"][call].get<uint32_t>();
}

uint32_t deviceNodeStatus(const nlohmann::json& d) {
    uint32_t s = 0;
    if (d.value("started", true)) s |= DN_DRIVER_LOADED | DN_STARTED;
    if (d.value("needRestart", false)) s |= DN_NEED_RESTART;
    if (d.value("problem", 0) != 0) s |= DN_HAS_PROBLEM;
    return s;
}
