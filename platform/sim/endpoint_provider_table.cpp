// The built-in endpoint providers of the simulated machine. A module that
// contributes endpoints adds one entry here: the platform is a static
// library, so self-registering objects would be dropped by the linker.
#include "platform/sim/driver_endpoints.h"
#include "platform/sim/endpoint_provider.h"

std::vector<std::pair<std::string, EndpointProvider>> builtinEndpointProviders() {
    return {{"virtual-driver", virtualDriverEndpoints}};
}
