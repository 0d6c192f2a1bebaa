/*
 * Keeps a list of the applications with audio sessions on the active playback endpoints and calls
 * back when it changes. One thread does the COM work: it waits on an event and rescans after a
 * notification, an owner's call or a time-out. A scan groups sessions by application identity,
 * mergeRecent() adds applications that are known, seeded or lately gone, and the result is
 * published only when its signature differs from the last. The mutex guards what the owner and the
 * thread share, such as settings, seeds and the published list. The callback runs on the scanning
 * thread, so it must not call stop().
 */
#include "engine/routing/app_session_monitor.h"

#include <cstdio>
#include <system_error>

#include "engine/devices/com_ref.h"
#include "engine/devices/wide_z_to_utf8.h"
#include "engine/routing/app_display_name.h"
#include "engine/routing/app_icon.h"
#include "engine/routing/app_identity.h"
#include "engine/routing/session_sinks.h"
#include "platform/win/audio_sessions.h"
#include "platform/win/clock.h"
#include "platform/win/gdiplus.h"
#include "platform/win/mmdevice.h"
#include "platform/win/property_store.h"
#include "platform/win/propvariant.h"
#include "platform/win/sync.h"

namespace {

// The longest wait between scans when nothing signals the event, so a change that no sink reported
// is still found.
constexpr DWORD kScanIntervalMs = 2000;

// Takes ownership of a string that a COM getter allocated: it is copied to UTF-8, then freed, so
// the caller must not use the pointer afterwards.
std::string takeCoTaskText(LPWSTR text) {
    std::string utf8 = wideZToUtf8(text);
    if (text) CoTaskMemFree(text);
    return utf8;
}

// Returns an empty string when the store cannot be opened or the value is not a wide string.
std::string friendlyNameOf(IMMDevice* device) {
    ComRef<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.put())) || !store) return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR)
        name = wideZToUtf8(value.pwszVal);
    // Frees the string inside the value, so the name has to be copied out before this.
    PropVariantClear(&value);
    return name;
}

}  // namespace

// What one enumerated session tells about its application.
struct AppSessionMonitor::SessionFacts {
    AppSession session;
    bool systemSounds = false;
    // Stays empty for a session that is not listed, that is, one of our own programs or one
    // without a path or application id.
    std::string identity;
    std::string exePath;
    // The wide form is kept beside the UTF-8 one because the lookup of the executable's display
    // name takes it.
    WideString exePathWide;
    WideString appModelId;
    std::string sessionDisplayName;
};

std::unique_ptr<AppSessionMonitor> makeAppSessionMonitor() { return std::make_unique<AppSessionMonitor>(); }

AppSessionMonitor::AppSessionMonitor() = default;

// The thread waits on the event, so it is joined before the handle is closed.
AppSessionMonitor::~AppSessionMonitor() {
    stop();
    if (HANDLE event = wakeEvent.exchange(nullptr)) CloseHandle(event);
}

// Does nothing when already running. `error` may be null, and is written only when the event
// cannot be created.
bool AppSessionMonitor::start(std::string* error) {
    if (running.load()) return true;
    // The event outlives every stop: the owner's calls may still be setting it.
    if (!wakeEvent.load()) wakeEvent.store(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wakeEvent.load()) {
        if (error) *error = "CreateEvent failed";
        return false;
    }
    // Set before the thread exists, because threadMain() leaves its loop as soon as it reads
    // false.
    running.store(true);
    thread = std::thread([this] { threadMain(); });
    return true;
}

// Returns after the thread has ended and released its sinks. A later start() can run the monitor
// again with the same event.
void AppSessionMonitor::stop() {
    if (!running.load()) return;
    // A thread cannot join itself, and the change callback runs on this one. Throwing before the
    // flag is cleared leaves the monitor running.
    if (std::this_thread::get_id() == thread.get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    // When two threads stop at once, the exchange lets only one go on to the join.
    if (!running.exchange(false)) return;
    SetEvent(wakeEvent.load());
    if (thread.joinable()) thread.join();
}

// Seeds only queue here; mergeRecent() takes them in on the scanning thread, which alone works on
// the recent applications.
void AppSessionMonitor::addApps(const std::vector<AppRecord>& seeds) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        pendingSeeds.insert(pendingSeeds.end(), seeds.begin(), seeds.end());
    }
    notifySessionChange(&dirty, wakeEvent);
}

// Replaces the whole set. Identities are held in lower case, and mergeRecent() lowers the identity
// it looks up, so differences in ASCII case do not matter.
void AppSessionMonitor::setKnownIdentities(std::vector<std::string> identities) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        knownIdentities.clear();
        for (auto& identity : identities) knownIdentities.insert(toLowerAscii(std::move(identity)));
    }
    notifySessionChange(&dirty, wakeEvent);
}

void AppSessionMonitor::setLingerSeconds(int32_t seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    // A negative value would become a huge unsigned time in mergeRecent() and keep gone
    // applications almost for ever, so it counts as 0.
    lingerSeconds = seconds < 0 ? 0 : seconds;
}

void AppSessionMonitor::setChangeCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    changeCallback = std::move(callback);
}

// Returns a copy, so the caller can read it while a later scan replaces the list.
std::vector<AppRecord> AppSessionMonitor::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return apps;
}

// Describes what counts as a change: identity, presence, and each session's process, state and
// endpoint. An application "a" that is present with process 12 in state 1 on endpoint "E" gives
// "a|P|12:1:E,;". Names and icons are left out, so they alone cause no callback.
std::string AppSessionMonitor::changeSignature(const std::vector<AppRecord>& list) {
    std::string signature;
    for (const AppRecord& app : list) {
        signature += app.identity;
        signature += app.present ? "|P|" : "|-|";
        for (const AppSession& s : app.sessions) {
            // Two 32-bit numbers need at most 10 and 11 characters, which with two colons and the
            // terminator makes 24.
            char head[32];
            std::snprintf(head, sizeof head, "%u:%d:", s.pid, s.state);
            signature += head;
            signature += s.endpointId;
            signature += ",";
        }
        signature += ";";
    }
    return signature;
}

void AppSessionMonitor::threadMain() {
    // This thread pumps no messages, so it joins the multithreaded apartment, where COM calls need
    // no message loop.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // GDI+ started here serves the icon encoding of every thread of the process.
    ULONG_PTR gdiplusToken = 0;
    GdiplusStartupInput gdiplusInput;
    const bool gdiplus = GdiplusStartup(&gdiplusToken, &gdiplusInput, nullptr) == Ok;
    // Without an enumerator the loop still runs, but each rescan() returns at once.
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator))) &&
        enumerator) {
        endpointSink = new EndpointSink(&dirty, wakeEvent);
        enumerator->RegisterEndpointNotificationCallback(endpointSink);
    }
    while (running.load()) {
        // The flag is cleared before the scan, not after it, so a change that arrives during the
        // scan leaves it set and causes another.
        if (dirty.exchange(false)) rescan();
        const DWORD woke = WaitForSingleObject(wakeEvent, kScanIntervalMs);
        if (!running.load()) break;
        // After a time-out with the flag set, the top of the loop does the scan, so it is not done
        // twice.
        if (woke == WAIT_TIMEOUT && !dirty.load()) rescan();
    }
    // The COM objects have to be released before CoUninitialize below, on the thread that still
    // holds the apartment.
    releaseSinks();
    if (gdiplus) GdiplusShutdown(gdiplusToken);
    // S_FALSE also counts as success and needs its matching call; a failed initialisation must not
    // be balanced.
    if (SUCCEEDED(com)) CoUninitialize();
}

// Does one full pass: read the endpoints, drop the sinks of vanished sessions, merge with the
// recent applications, then publish if something changed.
void AppSessionMonitor::rescan() {
    if (!enumerator) return;
    std::vector<std::string> ownNames;
    {
        // Copied so that the mutex is not held during the slow COM calls below, which would block
        // the owner's calls.
        std::lock_guard<std::mutex> lock(mutex);
        ownNames = ownExeNames;
    }
    ComRef<IMMDeviceCollection> endpoints;
    // A failed enumeration says nothing about the applications, so the published list and the
    // queued seeds stay as they are.
    if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.put())) || !endpoints) return;
    std::map<std::string, AppRecord> found;
    std::set<std::string> seenSessions;
    UINT count = 0;
    if (FAILED(endpoints->GetCount(&count))) count = 0;
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        if (FAILED(endpoints->Item(i, device.put())) || !device) continue;
        // detach() passes the reference on, and scanEndpoint() releases it; releasing it here as
        // well would be one release too many.
        scanEndpoint(device.detach(), found, seenSessions, ownNames);
    }
    endpoints.reset();
    // A session that no endpoint reported in this pass is gone. Its sink is unregistered before
    // the references that watchSession() kept are released.
    for (auto it = sessionSinks.begin(); it != sessionSinks.end();) {
        if (seenSessions.count(it->first)) {
            ++it;
            continue;
        }
        it->second.control->UnregisterAudioSessionNotification(it->second.sink);
        it->second.sink->Release();
        it->second.control->Release();
        it = sessionSinks.erase(it);
    }
    const std::vector<AppRecord> list = mergeRecent(found);
    const std::string signature = changeSignature(list);
    const bool changed = signature != lastSignature;
    lastSignature = signature;
    if (!changed) return;
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        apps = list;
        callback = changeCallback;
    }
    // Called outside the mutex, since the callback may call snapshot(), which takes the same mutex
    // and would deadlock.
    if (callback) callback();
}

// Reads one endpoint's sessions; takes over the device reference.
void AppSessionMonitor::scanEndpoint(void* deviceRef, std::map<std::string, AppRecord>& found,
                                     std::set<std::string>& seenSessions, const std::vector<std::string>& ownNames) {
    ComRef<IMMDevice> device;
    *device.put() = static_cast<IMMDevice*>(deviceRef);
    LPWSTR idText = nullptr;
    const std::string endpointId = SUCCEEDED(device->GetId(&idText)) ? takeCoTaskText(idText) : std::string();
    const std::string endpointName = friendlyNameOf(device.get());
    auto entry = endpointManagers.find(endpointId);
    // The manager and its sink are kept from scan to scan, because notifications of new sessions
    // arrive only while the manager is held. They are stored only after registration succeeded.
    if (entry == endpointManagers.end()) {
        IAudioSessionManager2* manager = nullptr;
        if (FAILED(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager))) ||
            !manager)
            return;
        auto* sink = new SessionCreatedSink(&dirty, wakeEvent);
        if (FAILED(manager->RegisterSessionNotification(sink))) {
            sink->Release();
            manager->Release();
            return;  // a later scan tries again
        }
        entry = endpointManagers.emplace(endpointId, EndpointEntry{manager, sink}).first;
    }
    device.reset();
    ComRef<IAudioSessionEnumerator> sessions;
    if (FAILED(entry->second.manager->GetSessionEnumerator(sessions.put())) || !sessions) return;
    int count = 0;
    if (FAILED(sessions->GetCount(&count))) count = 0;
    for (int i = 0; i < count; ++i) {
        ComRef<IAudioSessionControl> control;
        if (FAILED(sessions->GetSession(i, control.put())) || !control) continue;
        ComRef<IAudioSessionControl2> control2;
        if (FAILED(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid())) || !control2) continue;
        SessionFacts facts;
        facts.session.endpointId = endpointId;
        facts.session.endpointName = endpointName;
        DWORD pid = 0;
        control2->GetProcessId(&pid);
        facts.session.pid = pid;
        // The call answers S_FALSE for an ordinary session, which SUCCEEDED would accept, so only
        // S_OK counts.
        facts.systemSounds = control2->IsSystemSoundsSession() == S_OK;
        AudioSessionState state = AudioSessionStateInactive;
        control2->GetState(&state);
        facts.session.state = int32_t(state);
        LPWSTR instanceText = nullptr;
        WideString instanceWide;
        if (SUCCEEDED(control2->GetSessionInstanceIdentifier(&instanceText)) && instanceText) {
            // Copied first, because takeCoTaskText() frees the buffer and the path fallback below
            // still needs the text.
            instanceWide = instanceText;
            facts.session.sessionInstanceId = takeCoTaskText(instanceText);
        }
        facts.exePathWide = processImagePath(pid);
        facts.appModelId = appUserModelIdOfProcess(pid);
        // When the process gives no path, the one inside the session instance identifier is used,
        // turned from a device path into a drive path.
        if (facts.exePathWide.empty() && !facts.systemSounds)
            facts.exePathWide = devicePathToDrivePath(sessionInstanceExePath(instanceWide));
        const bool listable = facts.systemSounds || !facts.exePathWide.empty() || !facts.appModelId.empty();
        facts.exePath = wideZToUtf8(facts.exePathWide.c_str());
        const std::string lowerName = toLowerAscii(fileNameOfPath(facts.exePath));
        bool own = false;
        // Only the session's file name is lowered here, so an entry of ownNames has to be in lower
        // case to match.
        for (const std::string& name : ownNames) own = own || name == lowerName;
        if (listable && !own) {
            // The application id comes before the path. Paths are lowered so that C:\Apps\Play.exe
            // and c:\apps\play.exe become one application.
            if (facts.systemSounds)
                facts.identity = kSystemSoundsIdentity;
            else if (!facts.appModelId.empty())
                facts.identity = wideZToUtf8(facts.appModelId.c_str());
            else
                facts.identity = toLowerAscii(facts.exePath);
            LPWSTR nameText = nullptr;
            if (SUCCEEDED(control->GetDisplayName(&nameText))) facts.sessionDisplayName = takeCoTaskText(nameText);
            addSession(facts, found);
        }
        // Sessions that are not listed are watched too, so their changes still cause scans.
        if (!facts.session.sessionInstanceId.empty()) {
            watchSession(facts.session.sessionInstanceId, control.get());
            seenSessions.insert(facts.session.sessionInstanceId);
        }
    }
}

// The first session of an identity creates the record with its name and icon; later ones, also
// from other endpoints, only add themselves and can raise the two flags.
void AppSessionMonitor::addSession(const SessionFacts& facts, std::map<std::string, AppRecord>& found) {
    auto it = found.find(facts.identity);
    if (it == found.end()) {
        AppRecord app;
        app.identity = facts.identity;
        app.exePath = facts.exePath;
        app.isPackaged = !facts.systemSounds && !facts.appModelId.empty();
        app.isSystemSounds = facts.systemSounds;
        app.playing = false;
        app.present = false;
        app.displayName = displayNameOf(facts);
        app.iconPngBase64 = facts.systemSounds ? std::string() : iconOf(facts.identity, facts.exePath);
        it = found.emplace(facts.identity, std::move(app)).first;
    }
    AppRecord& app = it->second;
    app.sessions.push_back(facts.session);
    // State 2 is expired and 1 is active. One expired and one active session give present and
    // playing; a single inactive one (0) gives present only.
    if (facts.session.state != 2) app.present = true;
    if (facts.session.state == 1) app.playing = true;
}

// Registers once per session instance, however many scans see it. After a failure nothing is
// stored, so the next scan tries again.
void AppSessionMonitor::watchSession(const std::string& instanceId, IAudioSessionControl* control) {
    if (sessionSinks.count(instanceId)) return;
    auto* sink = new SessionEventsSink(&dirty, wakeEvent);
    if (FAILED(control->RegisterAudioSessionNotification(sink))) {
        sink->Release();
        return;
    }
    // The caller's reference ends with its loop pass, and the control must live until the sink is
    // unregistered, so the entry holds its own.
    control->AddRef();
    sessionSinks.emplace(instanceId, SessionEntry{control, sink});
}

// Adds to `found` the applications that have no session now but are still to be listed, as neither
// present nor playing. The records are moved out into the returned list, which is in identity
// order, so the signature does not depend on the order of the endpoints.
std::vector<AppRecord> AppSessionMonitor::mergeRecent(std::map<std::string, AppRecord>& found) {
    const uint64_t now = GetTickCount64();
    int32_t linger = 0;
    std::set<std::string> known;
    std::vector<AppRecord> seeds;
    {
        std::lock_guard<std::mutex> lock(mutex);
        linger = lingerSeconds;
        known = knownIdentities;
        // The swap empties the queue, so each seed is taken in once.
        seeds.swap(pendingSeeds);
    }
    for (AppRecord& seed : seeds) {
        // A seed never replaces a record that is already held, which may come from a real session.
        if (seed.identity.empty() || recentApps.count(seed.identity)) continue;
        seed.playing = seed.present = false;
        seed.sessions.clear();
        // The seed counts as seen now, so even one that is not a known identity lasts for the
        // linger time.
        recentApps[seed.identity] = RecentApp{seed, now};
    }
    for (const auto& [identity, app] : found) recentApps[identity] = RecentApp{app, now};
    for (auto it = recentApps.begin(); it != recentApps.end();) {
        if (found.count(it->first)) {
            ++it;
            continue;
        }
        // Known identities never expire. For others a linger of 10 seconds keeps an application at
        // 9999 ms and drops it at 10000; with 0 it goes in the first scan without it. The cast
        // comes before the multiplication so that large values do not overflow 32 bits.
        if (!known.count(toLowerAscii(it->first)) && now - it->second.lastSeen >= uint64_t(linger) * 1000) {
            it = recentApps.erase(it);
            continue;
        }
        AppRecord gone = it->second.record;
        gone.playing = gone.present = false;
        gone.sessions.clear();
        found.emplace(it->first, std::move(gone));
        ++it;
    }
    std::vector<AppRecord> list;
    list.reserve(found.size());
    for (auto& [identity, app] : found) list.push_back(std::move(app));
    return list;
}

// Tries the name the session gives, then the name of the packaged application, then the
// executable's, and last the identity, so a listed application does not end up without a name.
std::string AppSessionMonitor::displayNameOf(const SessionFacts& facts) {
    if (facts.systemSounds) return "System sounds";
    // A name that begins with "@" is an unresolved resource reference.
    if (!facts.sessionDisplayName.empty() && facts.sessionDisplayName[0] != '@') return facts.sessionDisplayName;
    if (!facts.appModelId.empty()) {
        auto cached = packagedNameCache.find(facts.identity);
        // An empty answer is cached too, so the lookup is made once per identity and later calls
        // go straight on to the executable's name.
        if (cached == packagedNameCache.end())
            cached = packagedNameCache.emplace(facts.identity, appsFolderDisplayName(facts.appModelId)).first;
        if (!cached->second.empty()) return cached->second;
    }
    std::string name = appDisplayNameOfExe(facts.exePathWide);
    return name.empty() ? facts.identity : name;
}

// Caches whatever the encoder returns, even an empty result, so the icon is encoded once per
// identity and not in every scan that finds the application.
std::string AppSessionMonitor::iconOf(const std::string& identity, const std::string& exePath) {
    auto cached = iconCache.find(identity);
    if (cached == iconCache.end()) cached = iconCache.emplace(identity, encodeAppIconPng(utf8ToWide(exePath))).first;
    return cached->second;
}

// Undoes the registrations before giving up the references they depend on: sessions first, then
// the managers, then the enumerator. Clearing the maps and pointers lets a later start() build
// everything afresh.
void AppSessionMonitor::releaseSinks() {
    for (auto& [id, entry] : sessionSinks) {
        entry.control->UnregisterAudioSessionNotification(entry.sink);
        entry.sink->Release();
        entry.control->Release();
    }
    sessionSinks.clear();
    for (auto& [id, entry] : endpointManagers) {
        entry.manager->UnregisterSessionNotification(entry.sink);
        entry.sink->Release();
        entry.manager->Release();
    }
    endpointManagers.clear();
    if (enumerator) {
        if (endpointSink) enumerator->UnregisterEndpointNotificationCallback(endpointSink);
        enumerator->Release();
        enumerator = nullptr;
    }
    // The sink's own reference goes last, after the enumerator has been told to stop calling it.
    if (endpointSink) endpointSink->Release();
    endpointSink = nullptr;
}
