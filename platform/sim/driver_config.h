#pragma once
// The virtual driver's settings: the "driver" section of the machine
// description (machine.json), where installing, removing and the run-time
// switches are recorded too, so every process's endpoint list follows them.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct DriverConfig {
    bool installed = true;
    bool legacyMode = false;
    uint32_t horizonMs = 500;
    // The driver's own delay between a stamped write's due time and the lane
    // position it lands on: the engine's bus latency figure counts 38 ms for it.
    uint32_t presentationDelayMs = 38;
    uint32_t retentionMs = 2000;
    double clockPpm = 0.0;
    uint32_t busSlots = 4;
    // Faults present from the driver's start (the tool injects the same at run time).
    uint32_t busRefusal[6] = {};    // "busRefusals": {"<bus>": status}
    uint32_t shortReplyBytes = 0;   // "shortReplyBytes"
    uint32_t replyVersion = 0;      // "replyVersion"
    uint32_t requestError[4] = {};  // "requestErrors": {"READ_LANE"|"QUERY_LANE"|"WRITE_BUS_V2"|"WRITE_BUS": error}
};

DriverConfig driverConfigFromJson(const nlohmann::json& section);
nlohmann::json driverConfigToJson(const DriverConfig& config);

// The current state.
DriverConfig loadDriverState();
void saveDriverState(const DriverConfig& config);

// One top-level section of the machine description; null when absent or unreadable.
nlohmann::json machineDescriptionSection(const std::string& name);

// Runs fn while holding an exclusive flock on a lock file in the sim root;
// throws SimRefusal, naming the lock, when it cannot be held.
template <typename F>
auto withSimFileLock(const std::string& lockName, F&& fn) -> decltype(fn());
int lockSimFile(const std::string& lockName);
void unlockSimFile(int fd);

template <typename F>
auto withSimFileLock(const std::string& lockName, F&& fn) -> decltype(fn()) {
    struct Guard {
        int fd;
        ~Guard() { unlockSimFile(fd); }
    } guard{lockSimFile(lockName)};
    return fn();
}
