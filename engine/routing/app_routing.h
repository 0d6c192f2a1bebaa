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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/routing/app_record.h"
#include "engine/routing/app_session_monitor.h"
#include "engine/routing/lasso_store.h"
#include "engine/routing/routing_worker.h"
#include "engine/routing/store_lock.h"

struct IMMDeviceEnumerator;
struct IAudioPolicyConfigFactory;

// The fields of one per-app request that the operations use.
struct AppRequest {
    std::string requestId;
    std::string identity;
    int32_t channel = -1;
    std::string endpointId;
    std::string name;
};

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

    // The per-app operations; each returns the whole reply text for the client.
    std::string assign(const std::string& requestId, const std::string& identity, int32_t channel,
                       const std::string& endpointId);
    std::string unassign(const std::string& requestId, const std::string& identity);
    std::string setName(const std::string& requestId, const std::string& identity, const std::string& name);
    std::string restore(const std::string& requestId, const std::string& identity);
    std::string forget(const std::string& requestId, const std::string& identity);
    // True when the store was saved; false also when the worker did not answer.
    bool rememberOnWorker(const AppRecord& app);
    std::string pick(const std::string& requestId, const std::string& identity, int32_t channel,
                     const std::string& endpointId);
    std::string pickList(const std::string& requestId, bool showAll);
    std::string recordedList(const std::string& requestId);
    std::string remember(const std::string& requestId, const std::string& identity);

    // The cached apps_list text, or the "starting" placeholder before the first publication.
    std::string appsList() const;
    std::vector<std::string> listedIdentities() const;
    std::map<int32_t, std::string> channelInputs() const;

    // Runs an operation's body on the worker; gives the fixed time-out reply
    // ("The engine did not respond.") when the body has not started within 5
    // seconds, and then never runs it.
    std::string runOperation(const std::string& requestId, const std::string& identity,
                             std::function<std::string()> body);
    bool runOnWorkerBool(std::function<bool()> task, bool fallback);
    void post(RoutingWorker::Task task);

    // Builds apps_list and apps_changed from the monitor and the store, caches
    // both and broadcasts apps_changed (routing worker only).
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
    // Bodies of the operations, on the routing worker.
    std::string doAssign(const AppRequest& r);
    std::string assignNow(const AppRequest& r, const std::string& endpoint, const std::string& policyId, bool active,
                          const std::string& sessionEndpoint, uint32_t pid);
    std::string queueAssignment(const AppRequest& r, const std::string& endpoint);
    std::string doUnassign(const AppRequest& r);
    std::string clearAppRouting(const AppRequest& r, uint32_t pid);
    std::string doSetName(const AppRequest& r);
    std::string doRestore(const AppRequest& r);
    std::string doForget(const AppRequest& r);
    bool doRemember(const AppRecord& app);
    std::string policyMissingReply(const AppRequest& r) const;

    void activatePolicyConfig();
    HRESULT applyAppEndpoint(uint32_t pid, const WideString& endpoint, bool clear, const std::string& identity);
    void applyQueuedLassos(const std::vector<AppRecord>& snapshot, const std::map<std::string, std::string>& pending);
    nlohmann::json appEntry(const AppRecord& app, const std::map<int32_t, std::string>& channels,
                            const std::set<std::string>& assigned, bool& storeChanged, bool& newIdentity);
    nlohmann::json assignmentObject(const std::string& endpointId, const std::map<int32_t, std::string>& channels,
                                    const std::set<std::string>& assigned, const std::string& identity);

    void workerStart();
    void workerEnd();

    // The three lines of a store moved out of the way: moved (the suffix
    // follows), gone, and not moved (the Windows error follows).
    struct AsideLines {
        std::string moved, gone, notMoved;
    };
    void moveAsideUnusable(const std::string& path, const AsideLines& lines);
    // Reads the store again and merges it before a save writes over it;
    // false, after the "not saved" line, when it could not be read.
    bool rereadStore(const std::string& path, bool announce);

    std::unique_ptr<AppSessionMonitor> sessionMonitor;
    RoutingWorker worker;
    IMMDeviceEnumerator* deviceEnumerator = nullptr;  // routing worker only
    bool workerComInitialised = false;                // routing worker only
    IAudioPolicyConfigFactory* policyFactory = nullptr;  // routing worker only
    std::string unavailableCode;                         // routing worker only, set once
    std::string unavailableMessage;                      // routing worker only, set once
    std::set<std::string> browsersChecked;               // routing worker only

    mutable std::mutex stateMutex;
    StoreSections store;
    std::map<int32_t, std::string> inputs;
    std::function<void(const std::string&)> appsChangedCallback;
    std::string appsListText;
    std::string appsChangedText;
    std::set<std::string> announcedIdentities;
    StoreState state = StoreState::Ready;  // written only by loadStore and saveStore
    StoreLock storeLock;  // start and routing worker only
    std::function<int64_t()> unixClock;
};
