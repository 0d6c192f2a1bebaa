#pragma once
// The one object through which the engine moves applications' sound onto
// other endpoints and remembers those choices. It owns the session monitor,
// the routing worker (the only thread that touches routing, the store and the
// published list) and the in-memory lasso store. The engine server creates,
// starts and stops it and receives its apps_changed texts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/routing/app_record.h"
#include "engine/routing/app_session_monitor.h"
#include "engine/routing/lasso_store.h"
#include "engine/routing/routing_worker.h"

struct IMMDeviceEnumerator;

class AppRouting {
public:
    AppRouting();
    ~AppRouting();
    AppRouting(const AppRouting&) = delete;
    AppRouting& operator=(const AppRouting&) = delete;

    // Called before start; the callback takes the text of an apps_changed message.
    void setChangeCallback(std::function<void(const std::string&)> callback);
    // False with the reason in `why` (and everything stopped again).
    bool start(std::string& why);
    // Safe to call more than once; not from the routing worker.
    void stop();

    void noteChannelInput(int32_t channel, const std::string& endpointId);
    std::map<int32_t, std::string> channelInputs() const;

    // Runs an operation's body on the worker; gives the fixed time-out reply
    // ("The engine did not respond.") when no answer comes within 5 seconds.
    std::string runOperation(const std::string& requestId, const std::string& identity,
                             std::function<std::string()> body);
    bool runOnWorkerBool(std::function<bool()> task, bool fallback);
    void post(RoutingWorker::Task task);

    // What builds and publishes the app list on the worker; it ends with announceChange.
    void setListPublisher(std::function<void(AppRouting&)> publisher);
    void publishList();
    // Calls the change callback (taken under the state lock) outside the lock.
    void announceChange(const std::string& appsChangedText);

    // Store upkeep (routing worker only, after start).
    ReadOutcome loadStore(const std::string& path, bool announce, std::string& stage, uint32_t& error);
    void mergeLoadedStore(const LoadedStore& loaded);
    bool saveStore();
    bool noteSeen(const AppRecord& app, bool chosen);
    // The wall clock of the seen list, in Unix seconds; tests put their own in.
    void setUnixClock(std::function<int64_t()> clock);
    void pushKnownApps();
    std::vector<AppRecord> seedApps() const;

    // Runs `change` on the sections under the state mutex.
    void withSections(const std::function<void(StoreSections&)>& change);
    StoreSections sections() const;
    StoreState storeState() const;
    AppSessionMonitor& monitor() { return *sessionMonitor; }

    // The reply of an operation that got no answer in time.
    static std::string timeoutReply(const std::string& requestId, const std::string& identity);

private:
    void workerStart();
    void workerEnd();

    std::unique_ptr<AppSessionMonitor> sessionMonitor;
    RoutingWorker worker;
    IMMDeviceEnumerator* deviceEnumerator = nullptr;  // routing worker only
    bool workerComInitialised = false;                // routing worker only

    mutable std::mutex stateMutex;
    StoreSections store;
    std::map<int32_t, std::string> inputs;
    std::function<void(const std::string&)> appsChangedCallback;
    std::function<void(AppRouting&)> listPublisher;
    StoreState state = StoreState::Ready;  // written only by loadStore and saveStore
    std::function<int64_t()> unixClock;
};
