/*
 * Reads and edits the per-application endpoint policy in the simulated machine's JSON description.
 * Changes are made inside updateMachineJson and followed by SimMachine::syncCurrent; queries read
 * the description again, so no policy state is kept here. A process id is first turned into its
 * application's key, and the persisted policy ids hang under that key by role number. The console
 * role has effects beyond the record: persist moves the application's live sessions, and
 * endpointOfNewStream redirects its new streams.
 */
#include "platform/sim/audio_policy_state.h"

#include "platform/sim/ascii_lower.h"
#include "platform/sim/driver_config.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/machine_section_cache.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"

namespace {

constexpr const char* kPolicySection = "audioPolicy";
constexpr DWORD kFirstBuildWithClass = 15063;
constexpr DWORD kFirstBuildWithNewInterface = 21390;
constexpr DWORD kDefaultBuild = 22631;

constexpr int kConsoleRole = 0;

// For writers only: it creates a missing section and replaces one that is not an object, so
// callers can index the result directly. The reference points into the machine passed in.
nlohmann::json& policyOf(nlohmann::json& machine) {
    nlohmann::json& section = machine[kPolicySection];
    if (!section.is_object()) section = nlohmann::json::object();
    return section;
}

// Tolerates a missing or misshapen section by leaving out what doesn't fit. Role keys have to be
// decimal text, the form persist writes.
std::map<std::string, std::map<int, std::string>> persistedIn(const nlohmann::json& section) {
    std::map<std::string, std::map<int, std::string>> all;
    if (!section.is_object() || !section.contains("persisted") || !section["persisted"].is_object()) return all;
    for (const auto& [app, roles] : section["persisted"].items()) {
        if (!roles.is_object()) continue;
        for (const auto& [roleText, id] : roles.items())
            if (id.is_string()) all[app][std::stoi(roleText)] = id.get<std::string>();
    }
    return all;
}

std::string defaultConsoleRender(const nlohmann::json& machine) {
    const auto& defaults = machine.value("defaults", nlohmann::json::object());
    if (!defaults.is_object() || !defaults.contains("render")) return {};
    return defaults["render"].value("console", "");
}

// The application a running process belongs to, as the persisted endpoints
// are keyed; empty when no process runs under pid.
std::string policyAppOfProcess(const nlohmann::json& machine, DWORD pid) {
    const auto processes = machine.find("processes");
    // Pid 0 is turned away first, because an entry without a pid reads as 0 and would match it.
    if (pid == 0 || processes == machine.end() || !processes->is_array()) return {};
    for (const auto& p : *processes) {
        if (p.value("pid", 0u) != pid) continue;
        const std::string appModelId = p.value("appModelId", "");
        // Keeps the part before the '!': "Fam_x1!App" becomes "Fam_x1", so all entry points of a
        // package share one key. An id without '!' is kept whole.
        if (!appModelId.empty()) return appModelId.substr(0, appModelId.find('!'));
        return asciiLower(p.value("image", ""));
    }
    return {};
}

}  // namespace

std::string setPolicyActivationFailing(bool failing) {
    updateMachineJson([&](nlohmann::json& m) { policyOf(m)["activation"] = failing ? "failing" : "ok"; });
    SimMachine::syncCurrent();
    return {};
}

std::string setPolicyRefusal(std::optional<HRESULT> hr) {
    updateMachineJson([&](nlohmann::json& m) {
        // Stored unsigned, so 0x80070005 appears as 2147942405; refusal() converts it back to the
        // signed HRESULT.
        if (hr) policyOf(m)["refuse"] = uint32_t(*hr);
        else policyOf(m).erase("refuse");
    });
    SimMachine::syncCurrent();
    return {};
}

std::string setOsBuild(DWORD build) {
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& os = m["os"];
        if (!os.is_object()) os = {{"major", 10}, {"minor", 0}};
        if (build == 0) {
            // The build number already there is kept, and classAvailable and newInterface go on
            // using it while osBuild reports 0.
            os["versionUnavailable"] = true;
        } else {
            os["build"] = build;
            os.erase("versionUnavailable");
        }
    });
    SimMachine::syncCurrent();
    return {};
}

std::map<std::string, std::map<int, std::string>> persistedEndpoints() {
    return persistedIn(machineDescriptionSection(kPolicySection));
}

std::map<int, std::string> persistedEndpointsOf(DWORD pid) {
    // The lookup needs nothing but the process list, so a machine with just that section is put
    // together for it.
    const std::string app = policyAppOfProcess({{"processes", machineSection("processes")}}, pid);
    if (app.empty()) return {};
    auto all = persistedEndpoints();
    const auto it = all.find(app);
    return it == all.end() ? std::map<int, std::string>{} : it->second;
}

std::string endpointOfNewStream(const nlohmann::json& machine, DWORD pid, const std::string& endpointId) {
    // The empty id is excluded first, since it would equal a missing default and be redirected.
    if (endpointId.empty() || !asciiEqualIgnoringCase(endpointId, defaultConsoleRender(machine))) return endpointId;
    const std::string app = policyAppOfProcess(machine, pid);
    const auto section = machine.find(kPolicySection);
    if (app.empty() || section == machine.end()) return endpointId;
    const auto roles = persistedIn(*section);
    const auto it = roles.find(app);
    if (it == roles.end() || !it->second.count(kConsoleRole)) return endpointId;
    const std::string persisted = plainIdOfPolicyId(it->second.at(kConsoleRole));
    // A persisted id with no plain id inside leaves the stream where it was opened.
    return persisted.empty() ? endpointId : persisted;
}

std::string policyIdOfEndpoint(const std::string& endpointId) {
    return "\\\\?\\SWD#MMDEVAPI#" + endpointId + "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
}

std::string plainIdOfPolicyId(const std::string& policyId) {
    // Cuts from the "{0.0." prefix to the next '#', undoing policyIdOfEndpoint:
    // "...MMDEVAPI#{0.0.0.00000000}.{ab}#{...}" gives "{0.0.0.00000000}.{ab}". An id that is
    // already plain comes back unchanged.
    const size_t start = policyId.find("{0.0.");
    if (start == std::string::npos) return {};
    const size_t end = policyId.find('#', start);
    return policyId.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// What the factory does with the machine file; see the header.
namespace simpolicy {

DWORD osBuild() {
    const nlohmann::json os = machineDescriptionSection("os");
    if (!os.is_object()) return kDefaultBuild;
    if (os.value("versionUnavailable", false)) return 0;
    return os.value("build", kDefaultBuild);
}

bool classAvailable() {
    const nlohmann::json section = machineDescriptionSection(kPolicySection);
    if (section.is_object() && section.value("activation", "ok") == "failing") return false;
    // Uses the stored build instead of osBuild(), whose 0 for an unavailable version would make
    // the class vanish as well.
    const nlohmann::json os = machineDescriptionSection("os");
    const DWORD build = os.is_object() ? os.value("build", kDefaultBuild) : kDefaultBuild;
    return build >= kFirstBuildWithClass;
}

bool newInterface() {
    const nlohmann::json os = machineDescriptionSection("os");
    const DWORD build = os.is_object() ? os.value("build", kDefaultBuild) : kDefaultBuild;
    return build >= kFirstBuildWithNewInterface;
}

std::optional<HRESULT> refusal() {
    const nlohmann::json section = machineDescriptionSection(kPolicySection);
    if (section.is_object() && section.contains("refuse") && section["refuse"].is_number())
        return HRESULT(section["refuse"].get<uint32_t>());
    return std::nullopt;
}

// Stores (or clears) one role of the process's app; the console role carries
// the sessions of all the app's processes along.
void persist(DWORD pid, UINT32 role, const std::string& policyId) {
    // The record and the sessions change in one update, so no reader of the file finds one without
    // the other.
    updateMachineJson([&](nlohmann::json& m) {
        const std::string app = policyAppOfProcess(m, pid);
        if (app.empty()) return;
        nlohmann::json& persisted = policyOf(m)["persisted"];
        if (!persisted.is_object()) persisted = nlohmann::json::object();
        if (policyId.empty()) {
            if (persisted.contains(app)) {
                persisted[app].erase(std::to_string(role));
                // An application whose last role is cleared leaves the section entirely.
                if (persisted[app].empty()) persisted.erase(app);
            }
        } else {
            persisted[app][std::to_string(role)] = policyId;
        }
        if (role != kConsoleRole) return;
        // Clearing sends the sessions back to the default console endpoint, setting sends them to
        // the plain id inside the policy id.
        const std::string target = policyId.empty() ? defaultConsoleRender(m) : plainIdOfPolicyId(policyId);
        // Without a target the sessions stay put. The contains test also keeps the indexing below
        // from creating an empty session section.
        if (target.empty() || !m.contains("audioSessions")) return;
        for (auto& s : m["audioSessions"]["sessions"]) {
            if (s.value("systemSounds", false) || s.value("state", "") == "expired") continue;
            // Compares applications, not pids, so sessions of the app's other processes move too.
            if (policyAppOfProcess(m, s.value("pid", 0u)) != app) continue;
            s["endpoint"] = target;
        }
    });
    SimMachine::syncCurrent();
}

}  // namespace simpolicy
