/*
 * Translates drive-letter paths of the simulated machine into Linux paths under the sim root and
 * into kernel device paths. Both translations first check the path's shape, then look its letter
 * up in the list simDrives builds from the machine's JSON. The Linux path is also matched against
 * the folders on disk, while the device path is put together from text alone.
 */
#include "platform/sim/sim_drives.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/sim/ascii_lower.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"
#include "platform/sim/sim_root.h"

namespace {

// Letters are stored in upper case, which findDrive relies on. The caller passes objects only,
// because value() throws on anything else.
SimDrive driveOf(const nlohmann::json& d) {
    SimDrive drive;
    const std::string letter = d.value("letter", "C");
    drive.letter = char(std::toupper(static_cast<unsigned char>(letter.empty() ? 'C' : letter[0])));
    drive.device = d.value("device", "");
    drive.type = d.value("type", 3u);
    drive.present = d.value("present", true);
    return drive;
}

// If a letter is listed twice, the first entry wins.
bool findDrive(char letter, SimDrive& out) {
    letter = char(std::toupper(static_cast<unsigned char>(letter)));
    for (const SimDrive& d : simDrives())
        if (d.letter == letter) {
            out = d;
            return true;
        }
    return false;
}

// Windows file names ignore ASCII case: each name is matched against what the
// folder holds, and a name that matches nothing stays as given (a new file).
std::string resolveIgnoringCase(const std::string& root, const std::string& rest) {
    std::string path = root;
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t end = std::min(rest.find('/', start), rest.size());
        const std::string name = rest.substr(start, end - start);
        std::string chosen = name;
        std::error_code ec;
        // The exact spelling wins when it exists; the folder is searched only otherwise. An
        // unreadable or missing folder sets ec and leaves the name as given.
        if (!name.empty() && !std::filesystem::exists(path + "/" + name, ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(path, ec))
                if (asciiLower(entry.path().filename().string()) == asciiLower(name)) {
                    chosen = entry.path().filename().string();
                    break;
                }
        }
        path += "/" + chosen;
        start = end + 1;
    }
    return path;
}

// Needs the slash, so "C:" and "C:x" are refused, and callers may cut off three characters.
bool isDrivePath(const std::string& p) {
    return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

}  // namespace

std::vector<SimDrive> simDrives() {
    const nlohmann::json section = machineSection("drives");
    // The default drive stands in only when the section is no array; an empty array means a
    // machine without drives.
    if (!section.is_array()) return {SimDrive{'C', "\\Device\\HarddiskVolume3", 3, true}};
    std::vector<SimDrive> drives;
    for (const auto& d : section)
        if (d.is_object()) drives.push_back(driveOf(d));
    return drives;
}

std::string setSimDrives(const std::vector<SimDrive>& drives) {
    nlohmann::json list = nlohmann::json::array();
    for (const SimDrive& d : drives)
        list.push_back({{"letter", std::string(1, d.letter)}, {"device", d.device}, {"type", d.type}, {"present", d.present}});
    updateMachineJson([&](nlohmann::json& m) { m["drives"] = list; });
    return {};
}

// "C:\Games\x.exe" becomes "Games/x.exe" below drives/c. An absent drive still translates, but its
// folder is not created.
bool simFilePathOfDrivePath(const std::string& drivePath, std::string& linuxPath) {
    SimDrive drive;
    if (!isDrivePath(drivePath) || !findDrive(drivePath[0], drive)) return false;
    std::string rest = drivePath.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    const std::string root = simPath(std::string("drives/") + char(std::tolower(static_cast<unsigned char>(drive.letter))));
    // A present drive's root exists, as a mounted volume's would.
    if (drive.present) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
    }
    linuxPath = resolveIgnoringCase(root, rest);
    return true;
}

// Also empty for a drive without a device name. Neither the file nor the drive has to be present.
std::string simDevicePathOf(const std::string& drivePath) {
    SimDrive drive;
    if (!isDrivePath(drivePath) || !findDrive(drivePath[0], drive) || drive.device.empty()) return {};
    return drive.device + "\\" + drivePath.substr(3);
}
