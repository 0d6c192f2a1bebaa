#pragma once
// Access to Windows' per-process persisted default endpoints: setting and
// clearing an app's render endpoints for its roles, reading one back, the
// roles an app gets (browsers also carry calls), and keeping a browser's calls
// with its other sound. Everything here runs on the routing worker, which
// owns the factory.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win/audio_policy_factory.h"
#include "platform/win/mmdevice.h"

// Clears roles 0 to 2, then (unless clearing) sets 0, 1 and for browsers 2.
HRESULT setAppEndpoint(IAudioPolicyConfigFactory* factory, uint32_t pid, const WideString& endpoint, bool clear,
                       const std::string& identity);
// Empty when nothing is persisted or the call fails.
std::string getAppEndpoint(IAudioPolicyConfigFactory* factory, uint32_t pid, uint32_t role);
// The endpoint's policy id, empty when it cannot be read; isRender tells its flow.
std::string endpointStringProperty(IMMDeviceEnumerator* enumerator, const std::string& endpointId,
                                   bool* isRender = nullptr);
bool isBrowserExe(const std::string& identityOrPath);
nlohmann::json rolesJson(const std::string& identity);
// Once per browser and run: moves its calls to the endpoint its other sound goes to.
bool moveBrowserCallsOnce(IAudioPolicyConfigFactory* factory, std::set<std::string>& checked,
                          const std::string& identity, bool assigned, uint32_t pid, const std::string& consoleEndpoint,
                          const std::function<std::string()>& communicationsEndpoint);
// One "[vocari-engine] " line of the lasso code on standard output, not flushed.
void lassoLog(const std::string& line);
// "0x%08lX".
std::string hresultHexText(HRESULT hr);
// The failure reply apps_assign_result with ok false.
std::string appsResultJson(const std::string& requestId, const std::string& identity, const std::string& code,
                           const std::string& message);
