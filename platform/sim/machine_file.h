#pragma once
// The machine description file (machine.json in the sim root), shared by every
// process of the simulated machine. Created from the default machine when
// absent; changed only by a locked read-modify-write that replaces the file
// atomically, so readers never see half a file.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

std::string machineFilePath();
// The machine a fresh sim root starts from (platform/sim/machines/default.json,
// or $VOCARI_DEFAULT_MACHINE when set).
std::string defaultMachinePath();

// Identity of a version of the file, for watchers (a rename gives a new inode).
struct MachineFileStamp {
    uint64_t inode = 0;
    int64_t mtimeNs = 0;
    int64_t size = -1;
    bool operator==(const MachineFileStamp&) const = default;
};
MachineFileStamp machineFileStamp();

// The whole document; creates machine.json from the default machine first when
// it is absent. Throws std::runtime_error when neither can be read (SimRefusal
// when the machine lock that making it takes cannot be held), or when
// machine.json is not a JSON object (the message names the file and the way out).
// version, when given, receives the identity of the version the document came
// from, which a watcher compares later ones with.
nlohmann::json loadMachineJson(MachineFileStamp* version = nullptr);
// Applies change to the current document under the machine lock and writes it.
// Throws SimRefusal, naming the file or the lock and why, when either cannot
// be had: the change is then not made.
void updateMachineJson(const std::function<void(nlohmann::json&)>& change);
