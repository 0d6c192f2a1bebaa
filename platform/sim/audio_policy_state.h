#pragma once
// The per-app audio policy of the simulated machine, in machine.json's
// "audioPolicy" section, so tests, `vocari-sim` and the engine share it:
//   "activation": "ok" | "failing"   failing: no factory is handed out at all
//   "refuse": hr                     every set answers hr and stores nothing
//   "persisted": {"<pid>": {"0": policy id, "1": ..., "2": ...}}
// The class exists from build 15063 on (the "os" section's build); its
// interface id is the newer one from build 21390 on. Setting a process's
// console endpoint moves its live sessions there, as Windows does; clearing it
// moves them back to the default console endpoint.
// Control functions return an empty string on success, else the reason.
#include <map>
#include <optional>
#include <string>

#include "platform/win/types.h"

std::string setPolicyActivationFailing(bool failing);
// nullopt: sets take again.
std::string setPolicyRefusal(std::optional<HRESULT> hr);
// build 0: RtlGetVersion fails.
std::string setOsBuild(DWORD build);

// role -> policy id of one process; empty when nothing is persisted.
std::map<int, std::string> persistedEndpointsOf(DWORD pid);
// Every process with something persisted.
std::map<DWORD, std::map<int, std::string>> persistedEndpoints();

// The endpoint's policy id as the property {9C119480-...},1 gives it.
std::string policyIdOfEndpoint(const std::string& endpointId);
// The plain endpoint id inside a policy id; empty when it holds none.
std::string plainIdOfPolicyId(const std::string& policyId);

// The factory behind RoGetActivationFactory.
HRESULT activateSimAudioPolicy(REFIID iid, void** out);
