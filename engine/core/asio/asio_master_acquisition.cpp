// Finding the ASIO master for an endpoint that is about to open: the
// installed drivers whose names share a significant word with the endpoint's
// are tried in turn, and the first that loads, has channels on the wanted
// side and starts at the engine's rate becomes the master.
#include <algorithm>

#include "engine/core/audio_engine.h"
#include "engine/devices/device_state_hold.h"
#include "engine/devices/stream_open_events.h"

std::string AudioEngine::acquireAsioMaster(const std::string& friendlyName, bool input, EngineEventLog<24>& openLog) {
    DeviceStateHold hold(handOver.stateLock);
    asio.host.clearHostLog();
    std::vector<std::string> candidates = AsioEngine::matchingDrivers(control.asioDrivers, friendlyName);
    const std::string& master = asio.asioMasterName;
    if (!master.empty()) {
        if (std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) { return c != master; }))
            pushEngineEvent(openLog, kEventAsioMasterCannotRoute, {}, master.c_str());
        std::erase(candidates, master);
    }
    auto markFailed = [&](const std::string& name) {
        if (!AsioEngine::isAsio4All(name)) asio.failedAsioDrivers.insert(name);
    };
    std::string result;
    for (const std::string& candidate : candidates) {
        if (asio.failedAsioDrivers.count(candidate)) {
            pushEngineEvent(openLog, kEventAsioSkippedFailed, {}, candidate.c_str());
            continue;
        }
        pushEngineEvent(openLog, kEventAsioTrying, {}, candidate.c_str());
        if (!asio.host.open(candidate)) {
            pushEngineEvent(openLog, kEventAsioOpenFailed, {}, candidate.c_str());
            markFailed(candidate);
            continue;
        }
        if ((input ? asio.host.inputChannels : asio.host.outputChannels) == 0) {
            pushEngineEvent(openLog, kEventAsioNoChannelOnSide, {}, candidate.c_str());
            asio.host.close();
            continue;
        }
        if (!asio.host.start(double(kSampleRate))) {
            pushEngineEvent(openLog, kEventAsioStartFailed, {}, candidate.c_str());
            asio.host.close();
            markFailed(candidate);
            continue;
        }
        setAsioMaster(candidate);
        result = candidate;
        break;
    }
    publishAsioLog();
    return result;
}
