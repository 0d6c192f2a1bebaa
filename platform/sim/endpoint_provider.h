#pragma once
// Endpoints contributed by other modules of the simulated machine (the virtual
// bus driver's sources and buses). A provider is asked, every time the machine
// description is (re)loaded, for the endpoints it contributes given the whole
// machine.json document; it supplies the audio of its capture endpoints and
// receives what is played into its render endpoints.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sim/machine_description.h"

class EndpointAudio {
public:
    virtual ~EndpointAudio() = default;
    // Called on the endpoint's device thread once per engine period, with
    // interleaved float frames at the endpoint's mix format; `position` is the
    // endpoint's device frame position of the first frame.
    virtual void capture(uint64_t position, float* out, uint32_t frames);  // default: silence
    virtual void rendered(uint64_t position, const float* mix, uint32_t frames);  // default: dropped
    // The same with the period's scheduled start on the performance counter,
    // for audio that follows a clock of its own whatever the thread's lateness
    // (default: the calls above).
    virtual void captureAt(uint64_t position, int64_t startQpc, float* out, uint32_t frames);
    virtual void renderedAt(uint64_t position, int64_t startQpc, const float* mix, uint32_t frames);
};

struct ContributedEndpoint {
    EndpointSpec description;
    std::shared_ptr<EndpointAudio> audio;  // may be null: behaves like a described endpoint
};

using EndpointProvider = std::function<std::vector<ContributedEndpoint>(const nlohmann::json& machine)>;

// Registers (or, with an empty function, removes) a provider under a name.
void registerEndpointProvider(const std::string& name, EndpointProvider provider);
// Every contributed endpoint, providers in name order; the built-in providers
// listed in endpoint_provider_table.cpp are registered on first use.
std::vector<ContributedEndpoint> contributedEndpoints(const nlohmann::json& machine);
