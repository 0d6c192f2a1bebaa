#pragma once
// Bodies of the engine program's three worker modes: scanning one plugin file,
// hosting one plugin, hosting a run of nodes. Each returns the process exit code.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Ends the process itself once a plugin was loaded; returns only when none was.
int scanPluginChild(const std::string& pluginPath);
// Prints the "unreadable" scan description with the given detail; returns 0.
int writeScanFailure(const std::string& detail);
// Prints a scan description: a line feed, compact JSON with sorted keys, a line feed.
int writeScanJson(const nlohmann::json& description);
// "<file>|%08x|%08x|<name>": how a hosting child finds this very class again.
std::string pluginRef(const std::string& fileOrIdentifier, int32_t uniqueId, int32_t deprecatedUid,
                      const std::string& name);
int pluginChildMain(const std::string& pluginRef, const std::string& shmName, const std::string& eventName);
int segmentHostMain(const std::string& shmName, const std::string& eventName);
