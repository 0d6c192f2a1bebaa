#pragma once
// What main hands to the device-change monitor and the server: the hot-plug
// callback and the re-scan and hot-plug state hooks. None owns what it
// captures; main keeps the monitor, engine and server alive while they run.
#include <functional>
#include <string>

class AudioEngine;
class DeviceChangeMonitor;
class EngineServer;

// Enumerates afresh and hands the new device list to the server, which stores
// it and sends it to every client; an enumeration error prints one line and
// leaves the server's list as it was. Runs on the monitor's worker.
void broadcastFreshDeviceList(EngineServer& server);

// The hot-plug callback. The engine's flags move before the enumeration, so
// its device thread reacts to the change even when the enumeration fails.
void onDeviceHotPlug(EngineServer& server, AudioEngine& engine);

// For "refresh_devices": a debounced re-enumeration; nothing when the monitor did not start.
std::function<void()> rescanHook(DeviceChangeMonitor& monitor);
// For the capabilities message: "active", "unavailable" or "unknown".
// `monitorStarted` is what the monitor's start returned.
std::function<std::string()> hotplugStateHook(DeviceChangeMonitor& monitor, bool monitorStarted);

// The owner's deleter of the engine: destructor, then the memory; null is ignored.
void destroyAudioEngine(AudioEngine* engine);
