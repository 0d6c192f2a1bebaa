#include "platform/sim/sim_machine.h"

#include "platform/sim/sim_audio_sessions.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/sim/call_log.h"
#include "platform/sim/policy_config_state.h"
#include "platform/sim/sim_root.h"
#include "platform/win/thread_start.h"

namespace {

std::mutex currentMutex;
std::shared_ptr<SimMachine>& currentSlot() {
    static std::shared_ptr<SimMachine> slot;
    return slot;
}

// Drains the inotify queue; true when one of the events names machine.json.
bool machineFileEvent(int fd) {
    bool named = false;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && std::string(e->name) == "machine.json") named = true;
            p += sizeof(inotify_event) + e->len;
        }
    }
    return named;
}

}  // namespace

std::shared_ptr<SimMachine> SimMachine::current() {
    std::string root = simRoot();
    std::shared_ptr<SimMachine> old;
    std::lock_guard<std::mutex> lock(currentMutex);
    auto& slot = currentSlot();
    if (!slot || slot->root() != root) {
        old = std::move(slot);  // released outside? it is destroyed when its last user lets go
        slot = std::make_shared<SimMachine>(root);
        // The watcher reads tables (endpoint providers) that are built while
        // the first machine syncs, so they would be destroyed at exit before
        // this slot: stop the watcher first.
        static std::once_flag exitHook;
        std::call_once(exitHook, [] { std::atexit([] { forgetCurrent(); }); });
    }
    return slot;
}

void SimMachine::syncCurrent() {
    std::shared_ptr<SimMachine> machine;
    {
        std::lock_guard<std::mutex> lock(currentMutex);
        machine = currentSlot();
    }
    if (machine && machine->root() == simRoot()) machine->sync();
}

void SimMachine::forgetCurrent() {
    std::shared_ptr<SimMachine> old;
    std::lock_guard<std::mutex> lock(currentMutex);
    old = std::move(currentSlot());
}

void SimMachine::forgetCurrentUnder(const std::string& folder) {
    std::shared_ptr<SimMachine> old;
    std::lock_guard<std::mutex> lock(currentMutex);
    auto& slot = currentSlot();
    if (!slot) return;
    const std::string& root = slot->root();
    const bool inside = root == folder || (root.size() > folder.size() && root.compare(0, folder.size(), folder) == 0 &&
                                           root[folder.size()] == '/');
    if (inside) old = std::move(slot);
}

SimMachine::SimMachine(std::string root) : rootPath(std::move(root)) {
    sync();
    watcher = startThread([this] { watch(); });
}

SimMachine::~SimMachine() {
    stopping.store(true);
    if (watcher.joinable()) watcher.join();
}

void SimMachine::watch() {
    // Writers replace machine.json by rename, so an inotify event on the sim
    // root announces every change; the file's identity is still compared on a
    // slow timer in case an event is missed (a full queue, a foreign writer).
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd >= 0) inotify_add_watch(fd, rootPath.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    while (!stopping.load()) {
        bool replaced = false;
        pollfd p{fd, POLLIN, 0};
        if (fd >= 0) {
            if (poll(&p, 1, 250) > 0) replaced = machineFileEvent(fd);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (stopping.load() || simRootName() != rootPath) continue;
        // A root whose folder was removed has nothing to reload, and reading
        // it would make the folder again behind whoever removed it.
        if (::access(rootPath.c_str(), F_OK) != 0) continue;
        MachineFileStamp now = machineFileStamp();
        bool changed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            changed = !(now == stamp);
        }
        // An event naming the file reloads even when its identity looks the
        // same (a reused inode within one timestamp tick).
        if (changed || replaced) sync();
    }
    if (fd >= 0) close(fd);
}

void SimMachine::sync() {
    std::lock_guard<std::mutex> syncLock(syncMutex);
    MachineFileStamp before = machineFileStamp();
    MachineFileStamp version;
    nlohmann::json doc;
    try {
        doc = loadMachineJson(&version);
    } catch (const std::exception& e) {
        logSimCall(std::string("machine load failed: ") + e.what());
        std::lock_guard<std::mutex> lock(mutex);
        stamp = before;
        return;
    }
    MachineDescription desc = parseMachine(doc);
    std::vector<ContributedEndpoint> all;
    for (auto& e : desc.endpoints) all.push_back({e, nullptr});
    for (auto& c : contributedEndpoints(doc)) {
        if (desc.find(c.description.id)) continue;
        applyStoredPolicyFormats(doc, c.description);
        all.push_back(std::move(c));
    }
    faultTable->load(desc.failures);

    std::vector<NotificationHub::Notice> notices;
    std::lock_guard<std::mutex> lock(mutex);
    // The version loaded, not whatever the file is by now: a change that lands
    // while this reload runs must still look new to the watcher, even when no
    // file event announces it (no inotify, a full event queue).
    stamp = version;
    std::array<std::array<std::shared_ptr<SimEndpoint>, 3>, 2> oldDefaults;
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 3; ++r) oldDefaults[f][r] = effectiveDefaultLocked(f, r);

    std::map<std::string, std::shared_ptr<SimEndpoint>> byId;
    for (auto& ep : list) byId[ep->id] = ep;
    std::vector<std::shared_ptr<SimEndpoint>> next;
    for (auto& c : all) {
        auto it = byId.find(c.description.id);
        if (it != byId.end() && it->second->flow == c.description.flow) {
            auto ep = it->second;
            byId.erase(it);
            bool stateChanged = false;
            auto keys = ep->update(c.description, c.audio, stateChanged);
            WideString id = ep->wideId;
            DWORD state = c.description.state;
            if (stateChanged)
                notices.push_back([id, state](IMMNotificationClient* n) { n->OnDeviceStateChanged(id.c_str(), state); });
            for (auto key : keys)
                notices.push_back([id, key](IMMNotificationClient* n) { n->OnPropertyValueChanged(id.c_str(), key); });
            next.push_back(ep);
        } else {
            auto ep = std::make_shared<SimEndpoint>(c.description, c.audio, faultTable);
            WideString id = ep->wideId;
            if (loaded) notices.push_back([id](IMMNotificationClient* n) { n->OnDeviceAdded(id.c_str()); });
            next.push_back(ep);
        }
    }
    for (auto& [id, ep] : byId) {
        ep->markRemoved();
        WideString wid = ep->wideId;
        notices.push_back([wid](IMMNotificationClient* n) { n->OnDeviceRemoved(wid.c_str()); });
    }
    list = std::move(next);
    configuredDefaults = desc.defaults;
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 3; ++r) {
            auto now = effectiveDefaultLocked(f, r);
            if (now == oldDefaults[f][r] || !loaded) continue;
            WideString id = now ? now->wideId : WideString();
            bool none = !now;
            notices.push_back([f, r, id, none](IMMNotificationClient* n) {
                n->OnDefaultDeviceChanged(static_cast<EDataFlow>(f), static_cast<ERole>(r), none ? nullptr : id.c_str());
            });
        }
    loaded = true;
    for (auto& n : notices) hub.post(std::move(n));
    noticeAudioSessionChanges(doc);
}

std::vector<std::shared_ptr<SimEndpoint>> SimMachine::endpoints() const {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
}

std::shared_ptr<SimEndpoint> SimMachine::find(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& ep : list)
        if (ep->id == id) return ep;
    return nullptr;
}

std::shared_ptr<SimEndpoint> SimMachine::defaultEndpoint(EDataFlow flow, ERole role) const {
    if (flow != eRender && flow != eCapture) return nullptr;
    if (role < 0 || role > 2) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    return effectiveDefaultLocked(flow, role);
}

std::shared_ptr<SimEndpoint> SimMachine::effectiveDefaultLocked(int flow, int role) const {
    const std::string& wanted = configuredDefaults[flow][role];
    if (wanted.empty()) return nullptr;
    std::shared_ptr<SimEndpoint> fallback;
    for (auto& ep : list) {
        if (ep->flow != flow || ep->state() != DEVICE_STATE_ACTIVE) continue;
        if (ep->id == wanted) return ep;
        if (!fallback) fallback = ep;
    }
    return fallback;
}
