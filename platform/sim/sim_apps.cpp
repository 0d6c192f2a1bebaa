/*
 * Stores simulated processes and executables in the machine JSON and turns them back into structs.
 * Writers edit the document inside an updateMachineJson callback, while readers convert what
 * machineSection returns. A process is identified by its pid and an executable by its lower-cased
 * path, so writing either one again replaces the earlier entry.
 */
#include "platform/sim/sim_apps.h"

#include <filesystem>
#include <fstream>

#include "platform/sim/ascii_lower.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"
#include "platform/sim/sim_drives.h"

namespace {

// The keys written here are the ones appOf reads back, so both have to change together.
nlohmann::json windowsJson(const std::vector<SimWindow>& windows) {
    nlohmann::json list = nlohmann::json::array();
    for (const SimWindow& w : windows)
        list.push_back({{"title", w.title}, {"toolWindow", w.toolWindow}, {"owned", w.owned}});
    return list;
}

// A missing key takes the default given here, but value() throws when a key holds a type that
// cannot be converted.
SimApp appOf(const nlohmann::json& p) {
    SimApp app;
    app.pid = p.value("pid", 0u);
    app.image = p.value("image", "");
    app.appModelId = p.value("appModelId", "");
    app.appsFolderName = p.value("appsFolderName", "");
    app.elevated = p.value("elevated", false);
    if (p.contains("windows") && p["windows"].is_array())
        for (const auto& w : p["windows"])
            app.windows.push_back({w.value("title", ""), w.value("toolWindow", false), w.value("owned", false)});
    return app;
}

// The executable must exist on the simulated drive, as it would for a running process.
void createExecutableFile(const std::string& image) {
    std::string file;
    // An image path that maps to no simulated drive gets no file, and the caller is not told.
    if (!simFilePathOfDrivePath(image, file)) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    // An existing file keeps its contents. A new one holds just the two-byte signature that
    // Windows executables begin with.
    if (!std::filesystem::exists(file, ec)) std::ofstream(file, std::ios::binary) << "MZ";
}

}  // namespace

std::string startSimApp(const SimApp& app) {
    if (app.pid == 0) return "process id 0 is the system's";
    nlohmann::json entry = {{"pid", app.pid},
                            {"image", app.image},
                            {"appModelId", app.appModelId},
                            {"appsFolderName", app.appsFolderName},
                            {"elevated", app.elevated},
                            {"windows", windowsJson(app.windows)}};
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& processes = m["processes"];
        if (!processes.is_array()) processes = nlohmann::json::array();
        for (auto it = processes.begin(); it != processes.end(); ++it)
            if (it->value("pid", 0u) == app.pid) {
                // Erasing invalidates the iterator, so the loop has to end here. The replacement
                // is then appended, which moves a restarted process to the end of the list.
                processes.erase(it);
                break;
            }
        processes.push_back(entry);
    });
    createExecutableFile(app.image);
    return {};
}

std::string describeSimExecutable(const std::string& path, const SimExecutable& exe) {
    if (path.empty()) return "an executable needs a path";
    nlohmann::json entry = {{"description", exe.description}, {"noTranslation", exe.noTranslation}, {"iconColor", exe.iconColor}};
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& section = m["executables"];
        if (!section.is_object()) section = nlohmann::json::object();
        // C:\Games\X.exe and c:\games\x.exe share one entry. The whole entry is replaced, so
        // fields left at their defaults overwrite earlier values.
        section[asciiLower(path)] = entry;
    });
    return {};
}

// The first entry with the pid wins; `app` stays untouched when there is none.
bool simAppOf(DWORD pid, SimApp& app) {
    const nlohmann::json processes = machineSection("processes");
    if (!processes.is_array()) return false;
    for (const auto& p : processes)
        if (p.value("pid", 0u) == pid) {
            app = appOf(p);
            return true;
        }
    return false;
}

std::vector<SimApp> simApps() {
    std::vector<SimApp> apps;
    const nlohmann::json processes = machineSection("processes");
    if (!processes.is_array()) return apps;
    for (const auto& p : processes) apps.push_back(appOf(p));
    return apps;
}

// The path is lower-cased just as describeSimExecutable does it, or the key would not be found.
// `exe` is written only on success.
bool simExecutableOf(const std::string& path, SimExecutable& exe) {
    const nlohmann::json section = machineSection("executables");
    if (!section.is_object()) return false;
    const auto it = section.find(asciiLower(path));
    if (it == section.end() || !it->is_object()) return false;
    exe.description = it->value("description", "");
    exe.noTranslation = it->value("noTranslation", false);
    exe.iconColor = it->value("iconColor", "");
    return true;
}
