#pragma once
// Drives of the simulated machine: machine.json's "drives" section,
// [{"letter": "C", "device": "\\Device\\HarddiskVolume3", "type": 3,
// "present": true}], by default one fixed drive C:. A drive's files live in
// the sim root's folder drives/<letter>, so "C:\Games\x.exe" is
// <sim root>/drives/c/Games/x.exe.
#include <string>
#include <vector>

#include "platform/win/types.h"

struct SimDrive {
    char letter = 'C';
    std::string device;  // kernel device name
    UINT type = 3;       // DRIVE_FIXED
    bool present = true;
};

std::vector<SimDrive> simDrives();
std::string setSimDrives(const std::vector<SimDrive>& drives);
// The Linux path of a drive-letter path ("C:\a\b" or "C:/a/b"); false for
// other paths and for letters that are not mapped.
bool simFilePathOfDrivePath(const std::string& drivePath, std::string& linuxPath);
// "\Device\HarddiskVolume3\Games\x.exe" for "C:\Games\x.exe"; empty when the
// letter is not mapped.
std::string simDevicePathOf(const std::string& drivePath);
