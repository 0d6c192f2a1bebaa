#include "platform/sim/audio_policy_state.h"

#include "platform/sim/driver_config.h"
#include "platform/sim/machine_file.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_processes.h"

namespace {

constexpr const char* kPolicySection = "audioPolicy";
constexpr DWORD kFirstBuildWithClass = 15063;
constexpr DWORD kFirstBuildWithNewInterface = 21390;
constexpr DWORD kDefaultBuild = 22631;

nlohmann::json& policyOf(nlohmann::json& machine) {
    nlohmann::json& section = machine[kPolicySection];
    if (!section.is_object()) section = nlohmann::json::object();
    return section;
}

}  // namespace

std::string setPolicyActivationFailing(bool failing) {
    updateMachineJson([&](nlohmann::json& m) { policyOf(m)["activation"] = failing ? "failing" : "ok"; });
    SimMachine::syncCurrent();
    return {};
}

std::string setPolicyRefusal(std::optional<HRESULT> hr) {
    updateMachineJson([&](nlohmann::json& m) {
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
            os["versionUnavailable"] = true;
        } else {
            os["build"] = build;
            os.erase("versionUnavailable");
        }
    });
    SimMachine::syncCurrent();
    return {};
}

std::map<DWORD, std::map<int, std::string>> persistedEndpoints() {
    std::map<DWORD, std::map<int, std::string>> all;
    const nlohmann::json section = machineDescriptionSection(kPolicySection);
    if (!section.is_object() || !section.contains("persisted") || !section["persisted"].is_object()) return all;
    for (const auto& [pidText, roles] : section["persisted"].items()) {
        if (!roles.is_object()) continue;
        const DWORD pid = DWORD(std::stoul(pidText));
        for (const auto& [roleText, id] : roles.items())
            if (id.is_string()) all[pid][std::stoi(roleText)] = id.get<std::string>();
    }
    return all;
}

std::map<int, std::string> persistedEndpointsOf(DWORD pid) {
    auto all = persistedEndpoints();
    const auto it = all.find(pid);
    return it == all.end() ? std::map<int, std::string>{} : it->second;
}

std::string policyIdOfEndpoint(const std::string& endpointId) {
    return "\\\\?\\SWD#MMDEVAPI#" + endpointId + "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
}

std::string plainIdOfPolicyId(const std::string& policyId) {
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

std::string defaultConsoleRender(const nlohmann::json& machine) {
    const auto& defaults = machine.value("defaults", nlohmann::json::object());
    if (!defaults.is_object() || !defaults.contains("render")) return {};
    return defaults["render"].value("console", "");
}

// Stores (or clears) one role of a process; the console role carries the sessions along.
void persist(DWORD pid, UINT32 role, const std::string& policyId) {
    updateMachineJson([&](nlohmann::json& m) {
        nlohmann::json& persisted = policyOf(m)["persisted"];
        if (!persisted.is_object()) persisted = nlohmann::json::object();
        const std::string pidKey = std::to_string(pid);
        if (policyId.empty()) {
            if (persisted.contains(pidKey)) {
                persisted[pidKey].erase(std::to_string(role));
                if (persisted[pidKey].empty()) persisted.erase(pidKey);
            }
        } else {
            persisted[pidKey][std::to_string(role)] = policyId;
        }
        if (role != 0) return;
        const std::string target = policyId.empty() ? defaultConsoleRender(m) : plainIdOfPolicyId(policyId);
        if (target.empty() || !m.contains("audioSessions")) return;
        for (auto& s : m["audioSessions"]["sessions"]) {
            if (s.value("pid", 0u) != pid || s.value("systemSounds", false)) continue;
            if (s.value("state", "") == "expired") continue;
            s["endpoint"] = target;
        }
    });
    SimMachine::syncCurrent();
}

}  // namespace simpolicy
