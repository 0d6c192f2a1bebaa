#pragma once
// One run of the setup tool: where its companion files are (the payload
// folder, the program's own folder) and the commands it carries out there.
#include <string>

#include "platform/win/types.h"

// Values the commands share with each other (and, the hardware id, with the engine).
inline constexpr const char* kVirtualHardwareId = "Root\\vocari_audio";
inline constexpr const char* kLegacyHardwareId = "Root\\sysvad_ComponentizedAudioSample";
inline constexpr const char* kBusNameStem = "Vocari Bus";
inline constexpr const char* kInfFileName = "ComponentizedAudioSample.inf";
inline constexpr const char* kBridgeFileName = "VocariAsioBridge.dll";
inline constexpr const char* kRestartMarkerName = "restart-pending";
inline constexpr DWORD kTargetRate = 48000;

// Windows' exit codes of the tool.
constexpr int kExitRestartRequired = 3010;
constexpr int kExitElevationRequired = 740;
constexpr int kExitNotFound = 1168;
constexpr int kExitFunctionFailed = 1627;

class DriverSetup {
public:
    // The payload folder is the program's own folder.
    DriverSetup();
    explicit DriverSetup(WideString payloadFolder) : payload(std::move(payloadFolder)) {}

    const WideString& payloadFolder() const { return payload; }
    // A companion file in the payload folder (UTF-8 path).
    std::string payloadPath(const char* name) const;

    int install(bool force);
    int uninstall();
    int status();
    int diagnoseFormat(bool render);
    int setEndpointFormat(bool force);

private:
    bool isHealthyAndCurrent(const std::string& infPath);
    bool writeRestartMarker();

    WideString payload;
};

// Whether path names a file (not a folder).
bool isPlainFile(const std::string& path);
