/*
 * Polls the audio sessions on a set of virtual device endpoints, reporting either session counts
 * or the names of the apps that are playing. Both polls share one walk that joins COM, refreshes
 * the endpoint slots when due and inspects the filled ones. Capture endpoints serve the counting
 * cache and render endpoints the naming one. A failed slot brings the next refresh forward, and
 * process names are remembered until the slots are refreshed. Polls and destruction belong on one
 * thread, since COM is joined and left per thread.
 */
#include "engine/devices/app_audio_sources.h"

#include "engine/devices/wide_z_to_utf8.h"
#include "platform/win/audio_sessions.h"
#include "platform/win/processes.h"

namespace {

constexpr uint32_t kRefreshEvery = 60;
constexpr DWORD kImageNameUnits = 1024;

// The first poll joins COM; a thread already in another apartment may still use it.
bool joinCom(AppAudioSources& cache) {
    if (!cache.comTried) {
        cache.comTried = true;
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Success, including S_FALSE for a thread that had already joined, must be balanced by
        // CoUninitialize. RPC_E_CHANGED_MODE leaves COM usable but owes no such call.
        cache.comOwned = SUCCEEDED(hr);
        cache.comUsable = cache.comOwned || hr == RPC_E_CHANGED_MODE;
    }
    return cache.comUsable;
}

void refresh(AppAudioSources& cache) {
    for (auto& slot : cache.slots) slot.reset();
    IMMDeviceCollection* collection = cache.naming ? activeRenderCollection() : activeCaptureCollection();
    fillVirtualSlots(collection, isVirtualDeviceInterface, cache.naming ? sourceFromFilterPath : busFromFilterPath,
                     cache.slots);
    if (collection) collection->Release();
    // Fresh slots get a clean record, so a later failure can again ask for an early refresh.
    cache.slotFailed.fill(false);
    ++cache.refreshCount;
    cache.pollsSinceRefresh = 0;
}

// Steps shared by both polls: COM, the refresh when due, and the per-slot walk.
// inspect(slot index) returns whether that slot could be inspected.
template <class Inspect>
void pollSlots(AppAudioSources& cache, Inspect inspect) {
    if (!joinCom(cache)) return;
    // A refresh poll ends with the counter at 1, so without failures the next refresh comes 60
    // polls later.
    const bool refreshed = cache.pollsSinceRefresh > kRefreshEvery - 1;
    if (refreshed) refresh(cache);
    // Windows reuses process ids, so names are kept for one refresh generation at most.
    if (cache.naming && cache.names.processNamesGeneration != cache.refreshCount) {
        cache.names.processNames.clear();
        cache.names.processNamesGeneration = cache.refreshCount;
    }
    bool forceRefresh = false;
    for (size_t i = 0; i < cache.slots.size(); ++i) {
        if (!cache.slots[i]) continue;
        if (inspect(i)) continue;
        // A slot that starts failing may have lost its endpoint: look again next poll, once.
        if (!refreshed && !cache.slotFailed[i]) forceRefresh = true;
        // The mark stays until the next refresh, even if the slot recovers. An endpoint that also
        // fails right after a refresh is marked without forcing another, which keeps a dead one
        // from causing a refresh on each poll.
        cache.slotFailed[i] = true;
    }
    ++cache.pollsSinceRefresh;
    // Set after the increment, so the next poll sees 60 and refreshes.
    if (forceRefresh) cache.pollsSinceRefresh = kRefreshEvery;
}

AppAudioSources* make(bool naming) {
    auto* cache = new AppAudioSources();
    cache->naming = naming;
    return cache;
}

void release(AppAudioSources* cache) {
    if (!cache) return;
    for (auto& slot : cache->slots) slot.reset();
    // Read before the delete. The slots' COM references are dropped first, because they must not
    // outlive CoUninitialize.
    const bool owned = cache->comOwned;
    delete cache;
    if (owned) CoUninitialize();
}

// The session's control as IAudioSessionControl2, or null on a failure.
ComRef<IAudioSessionControl2> sessionAt(IAudioSessionEnumerator* sessions, int index) {
    ComRef<IAudioSessionControl> control;
    ComRef<IAudioSessionControl2> control2;
    if (FAILED(sessions->GetSession(index, control.put())) || !control) return control2;
    if (FAILED(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid()))) control2.reset();
    return control2;
}

bool openSessions(IMMDevice* endpoint, ComRef<IAudioSessionEnumerator>& sessions, int& count) {
    if (!endpoint) return false;
    ComRef<IAudioSessionManager2> manager;
    if (FAILED(endpoint->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid())) || !manager)
        return false;
    if (FAILED(manager->GetSessionEnumerator(sessions.put())) || !sessions) return false;
    return SUCCEEDED(sessions->GetCount(&count)) && count >= 0;
}

}  // namespace

std::string processImageName(void*, DWORD processId) {
    if (processId == 0) return {};
    // The limited query right is enough for the image path and is granted for more processes than
    // the full one.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) return {};
    WCHAR path[kImageNameUnits] = {};
    DWORD units = kImageNameUnits;
    const BOOL ok = QueryFullProcessImageNameW(process, PROCESS_NAME_WIN32, path, &units);
    CloseHandle(process);
    if (!ok || units == 0) return {};
    // Keeps what follows the last separator: C:\Apps\player.exe gives player.exe.
    size_t start = 0;
    for (size_t i = 0; i < units && path[i] != 0; ++i)
        if (path[i] == u'\\' || path[i] == u'/') start = i + 1;
    return wideZToUtf8(path + start);
}

std::string processNameCached(ProcessNameStore& store, DWORD processId) {
    for (const auto& entry : store.processNames)
        if (entry.processId == processId) return entry.name;
    std::string name = store.lookupProcessName ? store.lookupProcessName(store.lookupContext, processId) : std::string();
    // Empty results are stored too, so a process that cannot be opened is not looked up again
    // until the store is cleared.
    store.processNames.push_back({processId, name});
    return name;
}

// The outputs stay at -1 unless the whole walk succeeds, so a partial count is not reported. One
// active, one inactive and one expired session give live 2, active 1, total 3.
bool countSessions(IMMDevice* endpoint, int32_t& live, int32_t& active, int32_t& total) {
    live = active = total = -1;
    ComRef<IAudioSessionEnumerator> sessions;
    int count = 0;
    if (!openSessions(endpoint, sessions, count)) return false;
    int32_t l = 0, a = 0, t = 0;
    for (int i = 0; i < count; ++i) {
        ComRef<IAudioSessionControl2> session = sessionAt(sessions.get(), i);
        if (!session) return false;
        const HRESULT systemSounds = session->IsSystemSoundsSession();
        AudioSessionState state = AudioSessionStateExpired;
        if (FAILED(systemSounds) || FAILED(session->GetState(&state))) return false;
        // S_FALSE means an ordinary session and also passes the success check above, hence the
        // exact comparison.
        if (systemSounds == S_OK) continue;
        ++t;
        if (state == AudioSessionStateActive || state == AudioSessionStateInactive) ++l;
        if (state == AudioSessionStateActive) ++a;
    }
    live = l;
    active = a;
    total = t;
    return true;
}

// False with an empty list means the endpoint could not be measured; true with an empty list means
// nothing is playing. One unreadable session discards the names gathered so far. An app with two
// active sessions is listed twice.
bool listActiveSessionApps(IMMDevice* endpoint, SessionNameFunction nameOf, ProcessNameStore* store,
                           std::vector<std::string>& names) {
    names.clear();
    ComRef<IAudioSessionEnumerator> sessions;
    int count = 0;
    if (!openSessions(endpoint, sessions, count)) return false;
    for (int i = 0; i < count; ++i) {
        ComRef<IAudioSessionControl2> session = sessionAt(sessions.get(), i);
        AudioSessionState state = AudioSessionStateExpired;
        if (!session || FAILED(session->GetState(&state))) {
            names.clear();
            return false;
        }
        if (state != AudioSessionStateActive || session->IsSystemSoundsSession() == S_OK) continue;
        DWORD pid = 0;
        std::string name;
        if (SUCCEEDED(session->GetProcessId(&pid)) && nameOf && store) name = nameOf(*store, pid);
        // A playing session whose process cannot be named still shows up in the list.
        names.push_back(name.empty() ? "(unnamed process)" : name);
    }
    return true;
}

AppAudioSources* AppAudioSources::create() { return make(false); }
AppAudioSources* AppAudioSources::createWithNames() { return make(true); }
void AppAudioSources::destroy(AppAudioSources* cache) { release(cache); }
void AppAudioSources::destroyWithNames(AppAudioSources* cache) { release(cache); }

void AppAudioSources::pollCounts(AppAudioSources* cache, int32_t* live, int32_t* active, int32_t* total) {
    if (!cache || !live || !active || !total) return;
    // Each caller array needs room for six values. Slots without an endpoint, or a poll without
    // COM, leave -1 behind.
    for (size_t i = 0; i < 6; ++i) live[i] = active[i] = total[i] = -1;
    pollSlots(*cache, [&](size_t i) { return countSessions(cache->slots[i].get(), live[i], active[i], total[i]); });
}

void AppAudioSources::pollNames(AppAudioSources* cache, SourceNames* names, std::array<bool, 6>* measured) {
    if (!cache || !names || !measured) return;
    for (auto& list : *names) list.clear();
    // A false entry lets the caller tell an unmeasured slot from one where no app plays, as both
    // have an empty list.
    measured->fill(false);
    pollSlots(*cache, [&](size_t i) {
        (*measured)[i] = listActiveSessionApps(cache->slots[i].get(), processNameCached, &cache->names, (*names)[i]);
        return (*measured)[i];
    });
}
