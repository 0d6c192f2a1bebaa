#include "platform/sim/driver_endpoints.h"

#include <cstring>

#include "platform/sim/device_database.h"
#include "platform/sim/driver_config.h"
#include "platform/sim/driver_topology.h"
#include "platform/sim/virtual_driver.h"
#include "platform/win/clock.h"
#include "platform/win/text.h"

namespace {

constexpr const char* kBusIdPrefix = "{0.0.1.00000000}.{5f0c0a10-7b2e-4c1d-9e00-00000000b00";
constexpr const char* kSourceIdPrefix = "{0.0.0.00000000}.{5f0c0a10-7b2e-4c1d-9e00-00000000500";
constexpr const char* kContainerId = "{5f0c0a10-7b2e-4c1d-9e00-0000000000c0}";
const char* const kSourceNames[kLaneCount] = {"Vocari Desktop", "Vocari Communications", "Vocari Cable 1",
                                              "Vocari Cable 2", "Vocari Cable 3", "Vocari Cable 4"};

// A recorder of bus endpoint b hears what was written to bus lane b. The
// endpoint's periods map onto the lane by their scheduled start, so a device
// thread that runs late still reads each period's own frames.
class BusCaptureAudio : public EndpointAudio {
public:
    explicit BusCaptureAudio(uint32_t b) : bus(b) {}
    void captureAt(uint64_t endpointPosition, int64_t startQpc, float* out, uint32_t frames) override {
        if (lanePosition == kLaneWritePosition || endpointPosition != nextEndpointPosition) {
            // One period of margin for the two clocks' rounding.
            uint64_t at = driverLanePositionAt(startQpc);
            uint64_t margin = uint64_t(frames) * kLaneFrameBytes;
            lanePosition = at > margin ? at - margin : 0;
        }
        uint32_t got = 0;
        if (!readDriverLane(LaneKind::Bus, bus, lanePosition, out, frames, got)) lanePosition = kLaneWritePosition;
        nextEndpointPosition = endpointPosition + frames;
    }

private:
    uint32_t bus;
    uint64_t lanePosition = kLaneWritePosition;
    uint64_t nextEndpointPosition = 0;
};

// What a player renders into source endpoint s is what READ_LANE of source s
// returns. A stream of periods enters the lane two periods after its first
// period's scheduled start and continues without a seam; a device thread so
// late that the lane ran dry resumes after a stretch of silence, losing nothing.
class SourceRenderAudio : public EndpointAudio {
public:
    explicit SourceRenderAudio(uint32_t s) : source(s) {}
    void renderedAt(uint64_t endpointPosition, int64_t startQpc, const float* mix, uint32_t frames) override {
        if (endpointPosition == nextEndpointPosition) {
            appendDriverLane(LaneKind::Source, source, mix, frames);
        } else {
            int64_t period = int64_t(frames) * kQpcFrequency / kLaneRate;
            placeDriverLane(LaneKind::Source, source, mix, frames, startQpc + 2 * period);
        }
        nextEndpointPosition = endpointPosition + frames;
    }

private:
    uint32_t source;
    uint64_t nextEndpointPosition = ~0ull;
};

EndpointSpec driverEndpointSpec(const std::string& id, EDataFlow flow, const std::string& name, double ppm) {
    EndpointSpec e;
    e.id = id;
    e.flow = flow;
    e.state = DEVICE_STATE_ACTIVE;
    e.friendlyName = name;
    e.formFactor = LineLevel;
    e.enumeratorName = "ROOT";
    e.containerId = kContainerId;
    e.clockPpm = ppm;
    e.exclusiveFormats = {e.mixFormat};
    return e;
}

}  // namespace

std::string virtualDriverEndpointId(LaneKind kind, uint32_t n) {
    return (kind == LaneKind::Bus ? kBusIdPrefix : kSourceIdPrefix) + std::to_string(n + 1) + "}";
}

std::string driverEndpointReference(const std::string& endpointId) {
    for (uint32_t n = 0; n < kLaneCount; ++n) {
        if (endpointId == virtualDriverEndpointId(LaneKind::Bus, n)) return virtualDriverReferenceStrings()[n];
        if (endpointId == virtualDriverEndpointId(LaneKind::Source, n))
            return virtualDriverReferenceStrings()[kLaneCount + n];
    }
    return "";
}

std::vector<ContributedEndpoint> virtualDriverEndpoints(const nlohmann::json& machine) {
    std::vector<ContributedEndpoint> out;
    DriverConfig config = driverConfigFromJson(machine.contains("driver") ? machine["driver"] : nlohmann::json(nullptr));
    if (!config.installed) return out;
    for (uint32_t b = 0; b < kLaneCount; ++b)
        out.push_back({driverEndpointSpec(virtualDriverEndpointId(LaneKind::Bus, b), eCapture,
                                          "Vocari Bus " + std::to_string(b + 1), config.clockPpm),
                       std::make_shared<BusCaptureAudio>(b)});
    for (uint32_t s = 0; s < kLaneCount; ++s)
        out.push_back({driverEndpointSpec(virtualDriverEndpointId(LaneKind::Source, s), eRender, kSourceNames[s],
                                          config.clockPpm),
                       std::make_shared<SourceRenderAudio>(s)});
    return out;
}

HRESULT activateEndpointTopology(const EndpointSpec& endpoint, REFIID iid, void** out) {
    WideString id = widenLossless(endpoint.id);
    if (endpoint.topology) {
        std::vector<WideString> filterIds;
        for (const std::string& f : *endpoint.topology) filterIds.push_back(widenLossless(f));
        return createEndpointTopology(id, filterIds, iid, out);
    }
    std::string ref = driverEndpointReference(endpoint.id);
    if (!ref.empty()) return createVirtualDriverEndpointTopology(id, ref, iid, out);
    // Other endpoints sit on a filter of their own hardware.
    return createEndpointTopology(id, {u"\\\\?\\SWD#MMDEVAPI#" + id + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave"}, iid, out);
}
