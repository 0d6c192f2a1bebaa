// Whether an endpoint about to open is served by the ASIO master: a running
// master routes it when one of its channel pairs belongs to it; with no
// master loaded, one is acquired for it. Device thread only.
#include <algorithm>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_side.h"

namespace {

// An id that is not in the list comes back unchanged, which sameDeviceAsAsioCapture uses to
// recognise an endpoint without a known name.
std::string friendlyNameOf(const std::vector<DeviceInfo>& endpoints, const std::string& id) {
    for (const DeviceInfo& endpoint : endpoints)
        if (endpoint.id == id) return endpoint.name;
    return id;
}

// The figures the stream record and its open log take from the running master.
AsioRoute routeOn(const AsioEngine& host, const std::string& master, int32_t pair) {
    AsioRoute route;
    route.routed = true;
    route.pair = pair;
    route.ringCapacity = host.inputRingCapacity;
    route.rate = host.sampleRate;
    route.blockFrames = host.preferredSize;
    route.master = master;
    return route;
}

}  // namespace

AsioRoute AudioEngine::asioInputRoute(const std::string& endpointId, StreamOpenLog& log) {
    if (control.asioDrivers.empty()) return {};
    const std::string friendly = friendlyNameOf(control.captureEndpoints, endpointId);
    pushEngineEvent(log, kEventAsioRouteConsidered, {}, friendly.c_str());
    AsioEngine& host = asio.host;
    // A loaded driver that has stopped is left for superviseAsioMaster to restart; acquiring here
    // would open another driver on the same host.
    if (host.driver && !host.running) return {};
    if (host.driver) {
        const std::string& master = asio.asioMasterName;
        const int pair = host.inputPairForName(master, friendly);
        // ASIO4ALL without inputs has its own event, so this test comes before the general refusal
        // of a negative pair.
        if (AsioEngine::isAsio4All(master) && host.inputChannels <= 0) {
            pushEngineEvent(log, kEventAsio4AllNoChannels);
            return {};
        }
        if (pair < 0) {
            pushEngineEvent(log, kEventAsioMasterCannotRoute, {}, master.c_str());
            return {};
        }
        if (AsioEngine::isAsio4All(master))
            pushEngineEvent(log, kEventAsio4AllRoutes);
        else
            pushEngineEvent(log, kEventAsioMasterRoutes, {0}, master.c_str());
        return routeOn(host, master, pair);
    }
    if (acquireAsioMaster(friendly, true, log).empty()) return {};
    // acquireAsioMaster has already recorded its choice in asioMasterName, so the pair is looked
    // up under the new name. If none fits, the driver stays loaded until releaseAsioMasterIfUnused
    // finds no stream using it.
    const int pair = host.inputPairForName(asio.asioMasterName, friendly);
    // A master chosen for this endpoint that still names none of its pairs cannot carry it.
    if (pair < 0) return {};
    return routeOn(host, asio.asioMasterName, pair);
}

// Tells whether an output seems to belong to a device already captured through ASIO, by comparing
// the two endpoint names. This lets an output follow its input when the driver's name shares no
// word with the output's.
bool AudioEngine::sameDeviceAsAsioCapture(const std::string& friendly) {
    if (friendly.empty()) return false;
    CaptureSlotStreams& captures = deviceSide->captureStreams();
    for (uint32_t c = 0; c < kChannels; ++c) {
        const StreamState* s = captures.stream(int(c));
        if (!s || !s->device.asio || s->device.name.empty()) continue;
        const std::string inputName = friendlyNameOf(control.captureEndpoints, s->device.name);
        // A name equal to the id means the lookup failed, and the words of an id are no evidence
        // of a shared device.
        if (inputName.empty() || inputName == s->device.name) continue;
        return AsioEngine::namesShareToken(inputName, friendly);
    }
    return false;
}

// Settles the master first, either the running one or one acquired for this output, and only then
// checks that no other hardware output holds the pair. A refusal at either stage returns a default
// route.
AsioRoute AudioEngine::asioOutputRoute(int output, const std::string& endpointId, StreamOpenLog& log) {
    if (control.asioDrivers.empty()) return {};
    const std::string friendly = friendlyNameOf(control.renderEndpoints, endpointId);
    pushEngineEvent(log, kEventAsioRouteConsidered, {}, friendly.c_str());
    AsioEngine& host = asio.host;
    if (host.driver && !host.running) return {};
    if (!host.driver) {
        if (acquireAsioMaster(friendly, false, log).empty()) return {};
    } else {
        const std::string& master = asio.asioMasterName;
        if (AsioEngine::isAsio4All(master)) {
            if (host.outputChannels <= 0) {
                pushEngineEvent(log, kEventAsio4AllNoChannels);
                return {};
            }
            // ASIO4ALL's own name does not identify the hardware behind it, so the output has to
            // be found among the channel names.
            if (friendly.empty() || host.outputPairByChannelNames(friendly) < 0) {
                pushEngineEvent(log, kEventAsioMasterCannotRoute, {}, master.c_str());
                return {};
            }
            pushEngineEvent(log, kEventAsio4AllRoutes);
        } else {
            const bool nameMatch = !friendly.empty() && AsioEngine::namesShareToken(master, friendly);
            const bool sameDevice = sameDeviceAsAsioCapture(friendly);
            if (!(nameMatch || sameDevice) || host.outputChannels <= 0) {
                pushEngineEvent(log, kEventAsioMasterCannotRoute, {}, master.c_str());
                return {};
            }
            // The event carries 0 when the driver's name matched and 1 when only the shared
            // capture device justified the route.
            pushEngineEvent(log, kEventAsioMasterRoutes, {!nameMatch ? 1u : 0u}, master.c_str());
        }
    }
    const int pair = host.outputPairForName(friendly);
    RenderSlotStreams& renders = deviceSide->renderStreams();
    for (int other = 0; other < RenderSlotStreams::kHardwareOutputs; ++other) {
        const RenderStreamState* r = renders.stream(other);
        // The output's own stream is skipped so that it cannot block itself. If output 2 wants
        // pair 1 while output 0 holds it, the event records {1, 0} and output 2 gets no ASIO
        // route.
        if (other == output || !r || !r->device.asio || r->device.asioPair != pair) continue;
        pushEngineEvent(log, kEventAsioPairTaken, {uint64_t(pair), uint64_t(other)}, asio.asioMasterName.c_str());
        return {};
    }
    return routeOn(host, asio.asioMasterName, pair);
}
