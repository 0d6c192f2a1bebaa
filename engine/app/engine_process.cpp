#include "engine/app/engine_process.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/app/hotplug_wiring.h"
#include "engine/app/startup_diagnostics.h"
#include "engine/base/console_line.h"
#include "engine/base/teardown_log.h"
#include "engine/core/audio_engine.h"
#include "engine/devices/asio_driver_info.h"
#include "engine/devices/asio_engine.h"
#include "engine/devices/device_change_monitor.h"
#include "engine/devices/device_details.h"
#include "engine/devices/device_enumerator.h"
#include "engine/devices/device_info.h"
#include "engine/devices/devices_message.h"
#include "engine/plugins/worker_launch.h"
#include "engine/server/engine_server.h"
#include "platform/win/com.h"
#include "platform/win/console_signal.h"
#include "platform/win/sync.h"

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kNoAsioNotice = R"({"message":"No ASIO drivers found.","type":"no_asio"})";

int refuseArguments(char** argv) {
    printErrLine(std::string("[vocari-engine] unrecognized argument: ") + argv[1]);
    printErrLine("  Refusing to start an engine. Starting one would open the audio devices and take them");
    printErrLine("  from whatever is using them. The harnesses are vocari-engine-tests.exe's.");
    return 64;
}

void printEndpointLines(const char* prefix, const std::vector<DeviceInfo>& list) {
    for (const DeviceInfo& d : list)
        printOutLine(std::string(prefix) + (d.isDefault ? "* " : "  ") + d.name + formatDeviceDetails(d));
}

// How often the main loop looks whether a client asked for the shut-down.
constexpr int kLoopPeriodMs = 50;

bool singleInstanceGuard() {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\VocariEngineSingleInstance");
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
        printErrLine("[vocari-engine] another engine is already running -- exiting");
        if (mutex) CloseHandle(mutex);
        return false;
    }
    // Deliberately never closed: the mutex lives until the process ends.
    return true;
}

struct StartupFindings {
    DeviceList devices;
    std::vector<AsioDriverInfo> asioDrivers;
    std::string devicesText;
    std::string noAsioNotice;
};

void printAsioProbe(const std::vector<AsioDriverInfo>& drivers) {
    // The leave is called whatever the join returned.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int outcome = AsioEngine::probeAsio4All(drivers);
    CoUninitialize();
    if (outcome == 0) printOutLine("[vocari-engine] ASIO4ALL: not installed");
    if (outcome == 1) printOutLine("[vocari-engine] ASIO4ALL: registry entry found but COM load failed");
    if (outcome == 2) printOutLine("[vocari-engine] ASIO4ALL: installed and working");
}

// The endpoints, the ASIO drivers and the texts built from them, printed as found.
StartupFindings findDevicesAndDrivers() {
    StartupFindings found;
    printOutLine("[vocari-engine] enumerating WASAPI devices...");
    found.devices = enumerateDevices();
    if (!found.devices.error.empty()) printErrLine("[vocari-engine] enumeration warning: " + found.devices.error);
    printOutLine("[vocari-engine] " + std::to_string(found.devices.inputs.size()) + " input(s), " +
              std::to_string(found.devices.outputs.size()) + " output(s) found");
    printEndpointLines("  [in]  ", found.devices.inputs);
    printEndpointLines("  [out] ", found.devices.outputs);

    printOutLine("[vocari-engine] enumerating ASIO drivers...");
    found.asioDrivers = AsioEngine::enumerateDrivers();
    if (found.asioDrivers.empty()) {
        printOutLine("[vocari-engine] no ASIO drivers found");
    } else {
        printOutLine("[vocari-engine] " + std::to_string(found.asioDrivers.size()) + " ASIO driver(s):");
        for (const AsioDriverInfo& d : found.asioDrivers) printOutLine("  [asio] " + d.name);
    }
    found.devicesText = buildDevicesMessage(found.devices);
    printAsioProbe(found.asioDrivers);
    if (found.asioDrivers.empty()) {
        found.noAsioNotice = kNoAsioNotice;
        printOutLine("[vocari-engine] will notify UI: no ASIO drivers (informational)");
    }
    return found;
}

// Returns once Ctrl+C (or a termination request) came or a client asked for the shut-down.
void runMainLoop(const EngineServer& server) {
    while (!server.shutdownRequested.load())
        if (takeConsoleSignal(kLoopPeriodMs)) return;
}

// The ordered part of the shut-down; returns the exit code.
int shutDownInOrder(EngineServer& server, DeviceChangeMonitor& monitor, TeardownLog& teardownLog) {
    teardownLog.begin("interrupted");
    teardownLog.step("main loop left");
    DeviceChangeMonitor::stop(monitor);
    teardownLog.step("device monitor stopped");
    printOutLine(server.shutdownRequested.load() ? "[vocari-engine] shutdown requested by UI"
                                              : "[vocari-engine] interrupted (Ctrl+C)");
    server.stop();
    printOutLine("[vocari-engine] bye");
    return 0;
}

}  // namespace

int runEngine(int argc, char** argv) {
    if (argc > 1) return refuseArguments(argv);
    // Unbuffered: every line goes through the console line printer, one write
    // each, so a line another thread prints meanwhile (a client departing
    // during the shut-down) never lands inside one of main's.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Before any thread starts: they all leave Ctrl+C to this one's loop.
    holdConsoleSignals();
    printOutLine(std::string("[vocari-engine] v") + kVersion + " starting");
    printWindowsVersion();
    printDriverIdentity();
    StartupFindings found = findDevicesAndDrivers();
    if (!singleInstanceGuard()) return 75;

    TeardownLog teardownLog;
    std::unique_ptr<AudioEngine, void (*)(AudioEngine*)> engine(
        new AudioEngine(found.asioDrivers, found.devices.inputs, found.devices.outputs), destroyAudioEngine);
    engine->teardownLog = &teardownLog;
    engine->start(true);

    auto server = std::make_unique<EngineServer>(9001, found.devicesText, found.noAsioNotice, engine.get());
    server->teardownLog = &teardownLog;

    DeviceChangeMonitor monitor;
    DeviceChangeMonitor::create(monitor, [&server, &engine] { onDeviceHotPlug(*server, *engine); });
    const bool monitorStarted = DeviceChangeMonitor::start(monitor);
    if (!monitorStarted)
        printErrLine(
            "[vocari-engine] device monitor worker did not start; the device list is startup-only and cannot be "
            "re-scanned");
    server->rescanHook = rescanHook(monitor);
    server->hotplugStateHook = hotplugStateHook(monitor, monitorStarted);

    int exitCode = 1;
    if (!server->start()) {
        printErrLine("[vocari-engine] could not start WebSocket server \u2014 exiting");
    } else {
        printOutLine("[vocari-engine] WebSocket server listening on ws://127.0.0.1:9001");
        printOutLine("[vocari-engine] press Ctrl+C or send {\"type\":\"shutdown\"} to exit");
        runMainLoop(*server);
        exitCode = shutDownInOrder(*server, monitor, teardownLog);
    }
    // Final destruction: the monitor, then the server (it may join the
    // engine's real-time workers), then the engine, which logs its own steps.
    DeviceChangeMonitor::destroy(monitor);
    server.reset();
    engine.reset();
    endSharedWorkerJob();
    return exitCode;
}
