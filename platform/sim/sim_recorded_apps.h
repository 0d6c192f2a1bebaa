#pragma once
// Windows' record of the applications that have per-app audio settings, on
// the simulated machine: subkeys of HKCU's PolicyConfig\PropertyStore in the
// shared registry, each naming an executable by its device path. Package
// manifests are plain files on the simulated drives. Functions return an
// empty string on success, else the reason.
#include <string>
#include <vector>

#include "platform/win/types.h"

inline constexpr const char* kRecordedAppsKey =
    "Software\\Microsoft\\Internet Explorer\\LowRegistry\\Audio\\PolicyConfig\\PropertyStore";

// Records a drive-letter path (the file need not exist) under a new subkey.
std::string recordAppAudioSettings(const std::string& drivePath);
// The recorded default values, in subkey order.
std::vector<std::string> recordedAppValues();
// Writes a file on a simulated drive (folders made as needed), with its
// last-write time in seconds since 1970 when not 0.
std::string writeSimDriveFile(const std::string& drivePath, const std::string& bytes, int64_t writtenUnix = 0);
