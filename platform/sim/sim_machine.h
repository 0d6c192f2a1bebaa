#pragma once
// The simulated machine of one sim root inside this process: its endpoints,
// defaults, injected failures and endpoint notifications. It follows
// machine.json: a watcher thread reloads the file when another process (the
// vocari-sim tool) replaces it, and in-process changes reload it at once;
// every reload compares old and new and notifies what changed.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine_file.h"
#include "platform/sim/notification_hub.h"
#include "platform/sim/sim_endpoint.h"

class SimMachine {
public:
    // The machine of the current sim root ($VOCARI_SIM_ROOT), created on first use.
    static std::shared_ptr<SimMachine> current();
    // Reloads the current root's machine now, when one exists in this process.
    static void syncCurrent();
    // Lets go of this process's machine (tests do, before removing their sim root).
    static void forgetCurrent();
    // Lets go of it when its root is `folder` or lies inside it: a folder is
    // about to be removed, and the watcher must not write it back.
    static void forgetCurrentUnder(const std::string& folder);

    explicit SimMachine(std::string root);
    ~SimMachine();
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    void sync();
    std::vector<std::shared_ptr<SimEndpoint>> endpoints() const;
    std::shared_ptr<SimEndpoint> find(const std::string& id) const;
    // The default endpoint in effect: the configured one while active, else
    // the first active endpoint of the flow; none when none is configured.
    std::shared_ptr<SimEndpoint> defaultEndpoint(EDataFlow flow, ERole role) const;
    NotificationHub& notifications() { return hub; }
    FaultTable& faults() { return *faultTable; }
    const std::string& root() const { return rootPath; }

private:
    void watch();
    std::shared_ptr<SimEndpoint> effectiveDefaultLocked(int flow, int role) const;

    const std::string rootPath;
    std::shared_ptr<FaultTable> faultTable = std::make_shared<FaultTable>();
    mutable std::mutex mutex;
    std::mutex syncMutex;
    std::vector<std::shared_ptr<SimEndpoint>> list;
    std::array<std::array<std::string, 3>, 2> configuredDefaults;
    bool loaded = false;
    MachineFileStamp stamp;
    NotificationHub hub;
    std::atomic<bool> stopping{false};
    std::thread watcher;
};
