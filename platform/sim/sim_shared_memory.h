#pragma once
// The POSIX shared-memory objects of a sim root (the driver's lanes, named
// file mappings) all carry a name prefix derived from the root, so resetting
// or removing the machine can unlink every one of them, even those whose
// creator was killed: /dev/shm would otherwise keep them until reboot.
#include <string>

// "/vocari-<hash of the root>-": every object of that sim root starts so.
std::string simSharedMemoryPrefixFor(const std::string& simRootPath);
// The name of an object of the current sim root.
std::string simSharedMemoryName(const std::string& suffix);
// Unlinks every object of a sim root (not necessarily the current one).
void unlinkAllSimSharedMemoryOf(const std::string& simRootPath);
