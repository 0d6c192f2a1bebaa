/*
 * Keeps a process-wide map from name to provider function and gathers the endpoints those
 * functions return. Registration and gathering both install the built-in providers first, so a
 * later registration under a built-in name replaces it instead of being overwritten. One mutex
 * guards the map.
 */
#include "platform/sim/endpoint_provider.h"

#include <map>
#include <mutex>

std::vector<std::pair<std::string, EndpointProvider>> builtinEndpointProviders();  // endpoint_provider_table.cpp

void EndpointAudio::capture(uint64_t, float* out, uint32_t frames) {
    (void)out;
    (void)frames;
}
void EndpointAudio::rendered(uint64_t, const float*, uint32_t) {}
// Dropping the start time here lets a subclass override only the untimed call and still be reached
// through the timed one.
void EndpointAudio::captureAt(uint64_t position, int64_t, float* out, uint32_t frames) { capture(position, out, frames); }
void EndpointAudio::renderedAt(uint64_t position, int64_t, const float* mix, uint32_t frames) {
    rendered(position, mix, frames);
}

namespace {
std::mutex providersMutex;
std::map<std::string, EndpointProvider>& providers() {
    static std::map<std::string, EndpointProvider> m;
    return m;
}
void ensureBuiltins() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto builtins = builtinEndpointProviders();
        std::lock_guard<std::mutex> lock(providersMutex);
        for (auto& [name, p] : builtins) providers()[name] = std::move(p);
    });
}
}  // namespace

void registerEndpointProvider(const std::string& name, EndpointProvider provider) {
    ensureBuiltins();
    std::lock_guard<std::mutex> lock(providersMutex);
    if (provider) providers()[name] = std::move(provider);
    else providers().erase(name);
}

std::vector<ContributedEndpoint> contributedEndpoints(const nlohmann::json& machine) {
    ensureBuiltins();
    // The providers are copied so they run with the mutex released; one that registers another
    // provider therefore does not deadlock.
    std::vector<EndpointProvider> list;
    {
        std::lock_guard<std::mutex> lock(providersMutex);
        for (auto& [name, p] : providers()) list.push_back(p);
    }
    std::vector<ContributedEndpoint> all;
    for (auto& p : list) {
        auto some = p(machine);
        for (auto& e : some) all.push_back(std::move(e));
    }
    return all;
}
