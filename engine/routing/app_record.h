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

// The process to ask Windows about the app's routing: that of its first
// session that has not expired, else that of its first session; 0 without
// sessions. An expired session outlives its process, and Windows keeps
// nothing for a process that has ended, so after a restart the old process
// would read as unrouted and could not be changed.
inline uint32_t routingProcessOf(const AppRecord& app) {
    for (const AppSession& session : app.sessions)
        if (session.state != 2) return session.pid;
    return app.sessions.empty() ? 0 : app.sessions.front().pid;
}

// The identity of the Windows system sounds session.
inline constexpr const char* kSystemSoundsIdentity = "system-sounds";
