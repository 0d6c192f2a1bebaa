/*
 * Passes a device change on to the engine and the server's clients, and builds the closures
 * through which the server reaches the monitor. onDeviceHotPlug marks the change in the engine's
 * handOver, then broadcastFreshDeviceList enumerates and sends the result. The closures hold the
 * monitor by reference, so none may be called once it is gone.
 */
#include "engine/app/hotplug_wiring.h"

#include "engine/core/audio_engine.h"
#include "engine/devices/device_change_monitor.h"
#include "engine/devices/device_enumerator.h"
#include "engine/devices/devices_message.h"
#include "engine/server/engine_server.h"
#include "engine/base/console_line.h"

void broadcastFreshDeviceList(EngineServer& server) {
    const DeviceList list = enumerateDevices();
    if (!list.error.empty()) {
        printErrLine("[vocari-engine] hot-plug re-enumerate error: " + list.error);
        return;
    }
    server.broadcastDeviceList(buildDevicesMessage(list));
    printOutLine("[vocari-engine] device hot-plug \u2192 " + std::to_string(list.inputs.size()) + " input(s), " +
                 std::to_string(list.outputs.size()) + " output(s)");
}

void onDeviceHotPlug(EngineServer& server, AudioEngine& engine) {
    // The generation rises before the flag is set, so a reader that finds the flag set can already
    // read the new count.
    engine.handOver.hotplugGeneration.fetch_add(1);
    engine.handOver.devicesChanged.store(true);
    broadcastFreshDeviceList(server);
}

void destroyAudioEngine(AudioEngine* engine) { delete engine; }

std::function<void()> rescanHook(DeviceChangeMonitor& monitor) {
    return [&monitor] { DeviceChangeMonitor::requestRescan(monitor); };
}

std::function<std::string()> hotplugStateHook(DeviceChangeMonitor& monitor, bool monitorStarted) {
    return [&monitor, monitorStarted]() -> std::string {
        // Copied when the hook was built: a monitor that did not start is never asked for its
        // state.
        if (!monitorStarted) return "unavailable";
        switch (DeviceChangeMonitor::hotplugState(monitor)) {
            case DeviceChangeMonitor::kHotplugActive: return "active";
            case DeviceChangeMonitor::kHotplugUnavailable: return "unavailable";
            default: return "unknown";
        }
    };
}
