#pragma once
// One application as per-app routing lists it, with the audio sessions found
// for it. Every list, store entry and pick offer is made of these.
#include <cstdint>
#include <string>
#include <vector>

struct AppSession {
    uint32_t pid = 0;
    int32_t state = 0;  // 0 inactive, 1 active, 2 expired
    std::string endpointId;
    std::string endpointName;
    std::string sessionInstanceId;
};

struct AppRecord {
    std::string identity;
    std::string displayName;
    std::string exePath;
    std::string iconPngBase64;
    bool isPackaged = false;
    bool isSystemSounds = false;
    bool playing = false;
    bool present = true;
    std::vector<AppSession> sessions;
};

// The identity of the Windows system sounds session.
inline constexpr const char* kSystemSoundsIdentity = "system-sounds";
