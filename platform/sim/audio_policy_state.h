#pragma once
// The per-app audio policy of the simulated machine, in machine.json's
// "audioPolicy" section, so tests, `vocari-sim` and the engine share it:
//   "activation": "ok" | "failing"   failing: no factory is handed out at all
//   "refuse": hr                     every set answers hr and stores nothing
//   "persisted": {"<app>": {"0": policy id, "1": ..., "2": ...}}
// Windows keeps persisted endpoints per application, not per process: <app>
// is the package family of a packaged app, else its executable's path
// lower-cased, so every process of the app, and the app after a restart,
// shares them. A stream the app opens on the default console endpoint plays
// on its persisted console endpoint instead.
// The class exists from build 15063 on (the "os" section's build); its
// interface id is the newer one from build 21390 on. Setting a process's
// console endpoint moves its live sessions there, as Windows does; clearing it
// moves them back to the default console endpoint.
// Control functions return an empty string on success, else the reason.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win/types.h"

std::string setPolicyActivationFailing(bool failing);
// nullopt: sets take again.
std::string setPolicyRefusal(std::optional<HRESULT> hr);
// build 0: RtlGetVersion fails.
std::string setOsBuild(DWORD build);

// role -> policy id of the app that runs as pid; empty when nothing is
// persisted or no process runs under pid.
std::map<int, std::string> persistedEndpointsOf(DWORD pid);
// Every application with something persisted.
std::map<std::string, std::map<int, std::string>> persistedEndpoints();
// Where a stream that process pid opens on endpointId plays: the app's
// persisted console endpoint when endpointId is the default console render
// endpoint and one is persisted, else endpointId.
std::string endpointOfNewStream(const nlohmann::json& machine, DWORD pid, const std::string& endpointId);

// The endpoint's policy id as the property {9C119480-...},1 gives it.
std::string policyIdOfEndpoint(const std::string& endpointId);
// The plain endpoint id inside a policy id; empty when it holds none.
std::string plainIdOfPolicyId(const std::string& policyId);

// The factory behind RoGetActivationFactory.
HRESULT activateSimAudioPolicy(REFIID iid, void** out);
