/*
 * Moves driver settings between DriverConfig and the "driver" section of the machine description.
 * Loading starts from the struct's defaults and overlays the keys found, so a missing or
 * unreadable section still gives a full configuration. Saving merges a few run-time switches into
 * the stored document and then syncs this process. The lock helpers at the end serve
 * withSimFileLock, which pairs them.
 */
#include "platform/sim/driver_config.h"

#include <cstdlib>

#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state_files.h"

// An absent key keeps the default already in c, but a present key of an unconvertible type makes
// value() throw, and nothing here catches it.
DriverConfig driverConfigFromJson(const nlohmann::json& s) {
    DriverConfig c;
    if (!s.is_object()) return c;
    c.installed = s.value("installed", c.installed);
    c.legacyMode = s.value("legacyMode", c.legacyMode);
    c.horizonMs = s.value("horizonMs", c.horizonMs);
    c.presentationDelayMs = s.value("presentationDelayMs", c.presentationDelayMs);
    c.retentionMs = s.value("retentionMs", c.retentionMs);
    c.clockPpm = s.value("clockPpm", c.clockPpm);
    c.busSlots = s.value("busSlots", c.busSlots);
    if (s.contains("busRefusals") && s["busRefusals"].is_object())
        for (auto& [bus, status] : s["busRefusals"].items()) {
            unsigned b = unsigned(std::atoi(bus.c_str()));
            // A key of "-1" turns into a huge unsigned number and is dropped like "6"; negative or
            // non-numeric statuses are skipped too.
            if (b < 6 && status.is_number_unsigned()) c.busRefusal[b] = status.get<uint32_t>();
        }
    c.shortReplyBytes = s.value("shortReplyBytes", 0u);
    c.replyVersion = s.value("replyVersion", 0u);
    if (s.contains("requestErrors") && s["requestErrors"].is_object()) {
        // The order is the index into requestError, so it must match driverConfigToJson and
        // requestIndex in driver_connection.cpp.
        const char* names[4] = {"READ_LANE", "QUERY_LANE", "WRITE_BUS_V2", "WRITE_BUS"};
        for (int i = 0; i < 4; ++i) c.requestError[i] = s["requestErrors"].value(names[i], 0u);
    }
    return c;
}

nlohmann::json driverConfigToJson(const DriverConfig& c) {
    nlohmann::json j = {{"installed", c.installed}, {"legacyMode", c.legacyMode}, {"horizonMs", c.horizonMs},
                        {"presentationDelayMs", c.presentationDelayMs},
                        {"retentionMs", c.retentionMs}, {"clockPpm", c.clockPpm}, {"busSlots", c.busSlots}};
    // Faults are written only when nonzero, since reading an absent key gives zero again.
    for (int b = 0; b < 6; ++b)
        if (c.busRefusal[b]) j["busRefusals"][std::to_string(b)] = c.busRefusal[b];
    if (c.shortReplyBytes) j["shortReplyBytes"] = c.shortReplyBytes;
    if (c.replyVersion) j["replyVersion"] = c.replyVersion;
    const char* names[4] = {"READ_LANE", "QUERY_LANE", "WRITE_BUS_V2", "WRITE_BUS"};
    for (int i = 0; i < 4; ++i)
        if (c.requestError[i]) j["requestErrors"][names[i]] = c.requestError[i];
    return j;
}

// Any standard exception while loading ends as null, which driverConfigFromJson turns into the
// defaults.
nlohmann::json machineDescriptionSection(const std::string& name) {
    try {
        nlohmann::json machine = loadMachineJson();
        if (machine.is_object() && machine.contains(name)) return machine[name];
    } catch (const std::exception&) {
    }
    return nullptr;
}

// The machine file is replaced whole by a rename, so reading it needs no lock.
DriverConfig loadDriverState() { return driverConfigFromJson(machineDescriptionSection("driver")); }

void saveDriverState(const DriverConfig& config) {
    // Only the switches that change at run time; the rest of the section stays as described.
    nlohmann::json now = driverConfigToJson(config);
    updateMachineJson([&](nlohmann::json& doc) {
        if (!doc.contains("driver") || !doc["driver"].is_object()) doc["driver"] = nlohmann::json::object();
        // Retention, bus slots and injected faults are left out on purpose: a change to them in
        // config is not stored.
        for (const char* key : {"installed", "legacyMode", "horizonMs", "presentationDelayMs", "clockPpm"}) doc["driver"][key] = now[key];
    });
    // This process's endpoint list follows at once; others follow the file.
    SimMachine::syncCurrent();
}

// The caller owns the returned descriptor and must hand it to unlockSimFile.
int lockSimFile(const std::string& lockName) { return lockStateFile(simPath(lockName)); }

void unlockSimFile(int fd) { unlockStateFile(fd); }
