/*
 * Ties together the session monitor, the lasso store and a worker that does the routing. Session
 * changes and new channel inputs are posted to the worker as publishList tasks, and the finished
 * text goes out through the change callback. Client operations run on the same worker and fall
 * back to a timeout reply. stateMutex guards the store, the channel inputs and the callback. The
 * COM objects exist between workerStart and workerEnd, so code that uses them belongs on the
 * worker.
 */
#include "engine/routing/app_routing.h"

#include <nlohmann/json.hpp>

#include "platform/win/audio_policy_factory.h"
#include "platform/win/com.h"
#include "platform/win/mmdevice.h"

namespace {
constexpr int32_t kLingerSeconds = 90;
}

AppRouting::AppRouting() : sessionMonitor(makeAppSessionMonitor()) {}

AppRouting::~AppRouting() {
    stop();
}

void AppRouting::setChangeCallback(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(stateMutex);
    appsChangedCallback = std::move(callback);
}

// Only a monitor that fails to start makes this return false. Trouble with the store is printed
// and the start goes on, since routing works without saving.
bool AppRouting::start(std::string& why) {
    const std::string path = lassoStorePath();
    // Without a path there is nothing to lock or read, and the sections stay as they are.
    if (!path.empty()) {
        std::string stage;
        uint32_t error = 0;
        // Held before the store is read, so no save of another engine falls between the two.
        const StoreLock::Hold hold = storeLock.hold(lockPathOf(path), error);
        if (hold == StoreLock::Hold::Elsewhere)
            printStoreLine("another engine keeps the lasso store, so this one will save nothing to it");
        if (hold == StoreLock::Hold::Unusable) {
            const std::string line = StoreLock::unusableLine(lockPathOf(path), error);
            if (!line.empty()) printStoreLine(line);
        }
        if (loadStore(path, false, stage, error) == ReadOutcome::Unreadable)
            printStoreLine("lasso store could not be " + stage + " (Windows error " + std::to_string(error) +
                           "), so nothing will be saved until it has been read");
    }
    sessionMonitor->setLingerSeconds(kLingerSeconds);
    pushKnownApps();
    // Apps remembered from earlier runs enter the list as absent, so they show before they play
    // again.
    sessionMonitor->addApps(seedApps());
    // The worker and the callback are set up before the monitor starts, so its first change has a
    // queue to go to.
    worker.start([this] { workerStart(); }, [this] { workerEnd(); });
    sessionMonitor->setChangeCallback([this] { post([this] { publishList(); }); });
    if (!sessionMonitor->start(&why)) {
        stop();
        return false;
    }
    // The first list does not wait for a session to change; it replaces the "starting" answer.
    post([this] { publishList(); });
    return true;
}

// The monitor goes first because its callback posts to the worker. This can run twice, after a
// failed start and again from the destructor, so both stops have to accept a repeated call.
void AppRouting::stop() {
    sessionMonitor->stop();
    worker.stop();
}

void AppRouting::workerStart() {
    // A successful RoInitialize, including one that finds the thread already initialised, must be
    // matched by one RoUninitialize; a failed one must not.
    workerComInitialised = SUCCEEDED(RoInitialize(RO_INIT_MULTITHREADED));
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&deviceEnumerator))))
        deviceEnumerator = nullptr;
    activatePolicyConfig();
}

// The interfaces are released before RoUninitialize, since they must not be used once COM has been
// shut down on the thread. Nulling them keeps a later run from releasing them again.
void AppRouting::workerEnd() {
    if (policyFactory) policyFactory->Release();
    policyFactory = nullptr;
    if (deviceEnumerator) deviceEnumerator->Release();
    deviceEnumerator = nullptr;
    if (workerComInitialised) RoUninitialize();
}

// An empty endpoint id removes the channel, so the map never holds an empty input. The list is
// published again because its rows name the channel that uses each endpoint.
void AppRouting::noteChannelInput(int32_t channel, const std::string& endpointId) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!endpointId.empty())
            inputs[channel] = endpointId;
        else
            inputs.erase(channel);
    }
    post([this] { publishList(); });
}

std::map<int32_t, std::string> AppRouting::channelInputs() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return inputs;
}

std::string AppRouting::timeoutReply(const std::string& requestId, const std::string& identity) {
    const nlohmann::json reply = {{"code", "internal_error"}, {"identity", identity},
                                  {"message", "The engine did not respond."}, {"ok", false},
                                  {"requestId", requestId},  {"type", "apps_assign_result"}};
    return reply.dump();
}

// The fallback reply is built beforehand from the same ids, so the client can match it to its
// request even if the body gives no result.
std::string AppRouting::runOperation(const std::string& requestId, const std::string& identity,
                                     std::function<std::string()> body) {
    return worker.runOnWorker(std::move(body), timeoutReply(requestId, identity));
}

bool AppRouting::runOnWorkerBool(std::function<bool()> task, bool fallback) {
    return worker.runOnWorkerBool(std::move(task), fallback);
}

void AppRouting::post(RoutingWorker::Task task) { worker.post(std::move(task)); }

void AppRouting::announceChange(const std::string& appsChangedText) {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Copied under the lock and called outside it: a callback that calls back into this
        // object, for example appsList, would otherwise deadlock.
        callback = appsChangedCallback;
    }
    if (callback) callback(appsChangedText);
}

// Sends the monitor the identities that are assigned, queued or seen. One that stands in several
// sections is sent several times.
void AppRouting::pushKnownApps() {
    std::vector<std::string> identities;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (const std::string& identity : store.assigned) identities.push_back(identity);
        for (const auto& [identity, endpoint] : store.pending) identities.push_back(identity);
        for (const auto& [identity, seen] : store.seen) identities.push_back(identity);
    }
    sessionMonitor->setKnownIdentities(std::move(identities));
}

std::vector<AppRecord> AppRouting::seedApps() const {
    std::vector<AppRecord> apps;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const auto& [identity, seen] : store.seen) {
        AppRecord app;
        app.identity = seen.identity;
        app.displayName = seen.displayName;
        app.exePath = seen.exePath;
        app.iconPngBase64 = seen.icon;
        app.isPackaged = seen.isPackaged;
        // AppRecord starts as present, so this has to be cleared: a remembered app has no session
        // yet.
        app.present = false;
        apps.push_back(std::move(app));
    }
    return apps;
}

// The change runs with stateMutex held, so it must not call methods that lock it, such as
// sections. It does not save either.
void AppRouting::withSections(const std::function<void(StoreSections&)>& change) {
    std::lock_guard<std::mutex> lock(stateMutex);
    change(store);
}

// Returns a full copy, which the caller can read without the lock but which does not follow later
// changes.
StoreSections AppRouting::sections() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return store;
}

StoreState AppRouting::storeState() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return state;
}
