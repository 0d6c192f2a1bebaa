#pragma once
// Keeps the list of applications that have audio sessions on any active
// render endpoint. Its own thread listens for endpoint and session
// notifications, rescans after each and at least every 2 seconds, keeps
// vanished applications listed for a linger time, and calls its owner's
// change callback when the list changed.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/routing/app_record.h"
#include "platform/win/handles.h"

struct IMMDeviceEnumerator;
struct IAudioSessionManager2;
struct IAudioSessionControl;
class EndpointSink;
class SessionCreatedSink;
class SessionEventsSink;

class AppSessionMonitor {
public:
    AppSessionMonitor();
    ~AppSessionMonitor();
    AppSessionMonitor(const AppSessionMonitor&) = delete;
    AppSessionMonitor& operator=(const AppSessionMonitor&) = delete;

    // False with "CreateEvent failed" when the wake event cannot be made.
    bool start(std::string* error = nullptr);
    // Not from the monitor thread (its change callback included).
    void stop();

    void addApps(const std::vector<AppRecord>& apps);
    void setKnownIdentities(std::vector<std::string> identities);
    void setLingerSeconds(int32_t seconds);
    void setChangeCallback(std::function<void()> callback);
    std::vector<AppRecord> snapshot() const;

    // The change signature of a list (identity order): what a scan compares.
    static std::string changeSignature(const std::vector<AppRecord>& apps);

private:
    struct EndpointEntry {
        IAudioSessionManager2* manager = nullptr;
        SessionCreatedSink* sink = nullptr;
    };
    struct SessionEntry {
        IAudioSessionControl* control = nullptr;
        SessionEventsSink* sink = nullptr;
    };
    struct RecentApp {
        AppRecord record;
        uint64_t lastSeen = 0;
    };
    struct SessionFacts;

    void threadMain();
    void rescan();
    void scanEndpoint(void* device, std::map<std::string, AppRecord>& found, std::set<std::string>& seenSessions,
                      const std::vector<std::string>& ownExeNames);
    void addSession(const SessionFacts& facts, std::map<std::string, AppRecord>& found);
    void watchSession(const std::string& instanceId, IAudioSessionControl* control);
    std::vector<AppRecord> mergeRecent(std::map<std::string, AppRecord>& found);
    std::string displayNameOf(const SessionFacts& facts);
    std::string iconOf(const std::string& identity, const std::string& exePath);
    void releaseSinks();

    mutable std::mutex mutex;
    std::vector<AppRecord> apps;
    std::function<void()> changeCallback;
    std::vector<std::string> ownExeNames{"vocari-engine.exe", "vocari.exe"};
    int32_t lingerSeconds = 90;
    std::set<std::string> knownIdentities;
    std::vector<AppRecord> pendingSeeds;

    std::atomic<bool> running{false};
    std::atomic<bool> dirty{true};
    std::atomic<HANDLE> wakeEvent{nullptr};  // made by the first start, closed by the destructor
    std::thread thread;

    // The monitor thread's own.
    IMMDeviceEnumerator* enumerator = nullptr;
    EndpointSink* endpointSink = nullptr;
    std::map<std::string, EndpointEntry> endpointManagers;
    std::map<std::string, SessionEntry> sessionSinks;
    std::map<std::string, RecentApp> recentApps;
    std::map<std::string, std::string> iconCache;
    std::map<std::string, std::string> packagedNameCache;
    std::string lastSignature;
};

std::unique_ptr<AppSessionMonitor> makeAppSessionMonitor();
