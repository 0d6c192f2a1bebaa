#pragma once
// The simulated machine's registry: one JSON file in the sim root
// (registry.json), seeded from the machine description's "registry" section
// on first use and changed under an exclusive flock so that every process
// sees the others' changes. Key names compare without regard to case.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Roots: "HKLM", "HKCU", "HKCR". A key path is its root plus its names.
struct RegistryPath {
    std::string root;
    std::vector<std::string> names;  // UTF-8
};

// Runs fn(tree) on the registry; when `write` is set, holds the lock for
// writing and saves the tree afterwards. Throws SimRefusal, naming the file
// or lock and why, when the registry cannot be read, written or locked
// (something other than a file stands at its name): no change is then made.
void withRegistry(bool write, const std::function<void(nlohmann::json& tree)>& fn);

// The key node at path inside a tree (null when absent); creates it when asked.
nlohmann::json* findRegistryKey(nlohmann::json& tree, const RegistryPath& path, bool create, bool* created = nullptr);
// Splits "HKLM\\SOFTWARE\\X" (or a relative "A\\B") into names.
std::vector<std::string> splitRegistryPath(const std::string& path);
bool registryNamesEqual(const std::string& a, const std::string& b);

// A seed value from the machine description as a registry value node:
// text -> REG_SZ, number -> REG_DWORD, {"type": ..., "data": ...} for others.
nlohmann::json registryValueFromSeed(const nlohmann::json& seed);
// Value nodes: {"type": n, "data": "<hex bytes>"}.
nlohmann::json registryValueNode(uint32_t type, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> registryValueBytes(const nlohmann::json& node);

// Convenience for the simulated machine's own code and tools (UTF-8 names).
bool registrySetString(const std::string& keyPath, const std::string& name, const std::string& value,
                       uint32_t type = 1);
bool registryGetString(const std::string& keyPath, const std::string& name, std::string& value);
