#pragma once
// The simulated machine's device database: devices with instance ids,
// hardware ids, setup class, presence, devnode state and device interfaces,
// kept in devices.json in the sim root (seeded from the machine description's
// "devices" list) and changed under an exclusive flock. Driver keys live in
// the simulated registry under the class key.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

inline constexpr const char* kVirtualDeviceHardwareId = "Root\\vocari_audio";
// The device interface class of kernel-streaming audio filters.
inline constexpr const char* kAudioInterfaceClass = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
// Reference strings of the driver's wave filters: buses 1..6, then sources 1..6.
const std::vector<std::string>& virtualDriverReferenceStrings();

// Runs fn(db) on the database ({"devices": [...], "nextDevInst": n,
// "failures": {call: error}}); saves it when `write` is set. Throws
// SimRefusal, as withRegistry does, when it cannot be read, written or locked.
void withDeviceDatabase(bool write, const std::function<void(nlohmann::json& db)>& fn);

// The registry path (without root) of a device's driver key, empty when it has none.
std::string deviceDriverKeyPath(const nlohmann::json& device);
// Its device interface paths ("\\?\ROOT#MEDIA#0000#{class}\wavebus1"...).
std::vector<std::string> deviceInterfacePaths(const nlohmann::json& device);
bool deviceHasHardwareId(const nlohmann::json& device, const std::string& id);

// The interface path of one of the virtual driver's filters on its first
// present device (the default device's path when there is none).
std::string virtualDriverInterfacePath(const std::string& referenceString);

// A call named in "failures" fails with that error (0 clears).
void injectDeviceDatabaseFailure(const std::string& call, uint32_t error);
uint32_t deviceDatabaseFailure(const nlohmann::json& db, const std::string& call);

// Devnode state of a device record (DN_* bits).
uint32_t deviceNodeStatus(const nlohmann::json& device);
