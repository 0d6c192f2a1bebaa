/*
 * Launches the child processes that host a rack's plugins and hands the links to the plugin host.
 * The single starts go through startFor, which counts the launch, lets the rack lock go while the
 * child starts, then adopts the link under both locks. launchRunsFor instead launches many runs in
 * parallel and leaves the links in the caller's vector, unadopted. A launch that fails, or that
 * comes after rebuilds have ended, yields a null link.
 */
#include "engine/server/rack_launches.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "engine/plugins/worker_process_link.h"
#include "engine/server/engine_server.h"
#include "platform/win/clock.h"
#include "platform/win/thread_start.h"

namespace {

constexpr uint32_t kSampleRate = 48000;
constexpr size_t kLaunchesAtOnce = 4;

std::unique_ptr<WorkerProcessLink> launchPluginFor(const RackInMaking& c, const vocari::SegmentNodeDesc& desc) {
    if (c.server.rebuilds.hasEnded()) return nullptr;
    auto link = std::make_unique<WorkerProcessLink>();
    if (!link->launchPlugin(c.exePath, desc.pluginRef, c.block, c.channels, kSampleRate)) return nullptr;
    return link;
}

std::unique_ptr<WorkerProcessLink> launchRunFor(const RackInMaking& c,
                                                const std::vector<vocari::SegmentNodeDesc>& nodes) {
    if (c.server.rebuilds.hasEnded() || nodes.empty() || nodes.size() > kLinkMaxNodes) return nullptr;
    auto link = std::make_unique<WorkerProcessLink>();
    if (!link->launchSegment(c.exePath, nodes, c.block, c.channels, kSampleRate)) return nullptr;
    return link;
}

// Launched with the rack lock let go, counted by the host until adopted.
template <typename Launch, typename Adopt>
WorkerProcessLink* startFor(RackInMaking& c, Launch launch, Adopt adopt) {
    // Declared before any lock so it is destroyed after them: if the launch throws, its destructor
    // can take the host mutex itself without deadlocking.
    CountedLaunches counted(c.server.pluginHostMutex, c.server.pluginHost);
    {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        counted.add(1);
    }
    std::unique_ptr<WorkerProcessLink> launched;
    {
        // This scope ends before the host mutex is taken, so the rack lock is held again first and
        // the order stays rack, then host.
        const RackLockLetGo letGo(c.rackLock);
        launched = launch();
    }
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    // Settled and adopted under one hold of the mutex, so no other holder finds the child neither
    // counted nor adopted.
    counted.settle();
    return adopt(std::move(launched));
}

}  // namespace

CountedLaunches::~CountedLaunches() {
    if (counted == 0) return;
    std::lock_guard<std::mutex> hostLock(hostMutex);
    settle();
}

std::vector<size_t> launchRunsFor(const RackInMaking& c, const RunPlan& plan, const std::vector<size_t>& entries,
                                  std::vector<std::unique_ptr<WorkerProcessLink>>& launched,
                                  const std::function<int64_t()>& startBy, bool oneAnyway) {
    std::atomic<size_t> next{0};
    // Past the limit a launch begins only by taking the one left, which any launch begun uses up.
    std::atomic<bool> oneLeft{oneAnyway};
    // Run by the helpers and the calling thread alike, so startBy must bear being called from
    // several threads at once.
    const auto launchSome = [&] {
        for (;;) {
            if (qpcNow() > startBy() && !oneLeft.exchange(false)) return;
            const size_t i = next.fetch_add(1);
            if (i >= entries.size()) return;
            oneLeft.store(false);
            const size_t k = entries[i];
            try {
                // Entries must be distinct and index into both plan and launched: each thread then
                // writes only its own slots, with no lock.
                launched[k] = launchRunFor(c, plan[k]);
            } catch (const std::exception&) {
                launched[k].reset();
            }
        }
    };
    std::vector<std::thread> helpers;
    // Counting from 1 leaves a share for the calling thread: 10 entries get three helpers, 1 entry
    // none.
    for (size_t n = 1; n < std::min(entries.size(), kLaunchesAtOnce); ++n) {
        try {
            helpers.push_back(startThread(launchSome));
        } catch (const std::system_error&) {
            break;  // no thread to give: this one launches the rest
        }
    }
    launchSome();
    for (std::thread& helper : helpers) helper.join();
    // Entries are claimed in order, so those never begun are a tail: 6 claimed of 10 returns the
    // last 4. Threads that find nothing left still advance the counter, hence the min.
    return {entries.begin() + std::ptrdiff_t(std::min(next.load(), entries.size())), entries.end()};
}

WorkerProcessLink* startPluginFor(RackInMaking& c, const vocari::SegmentNodeDesc& desc) {
    return startFor(
        c, [&] { return launchPluginFor(c, desc); },
        [&](std::unique_ptr<WorkerProcessLink> link) {
            return c.server.pluginHost.adoptPlugin(desc.nodeId, desc.pluginRef, std::move(link), uint32_t(c.channel));
        });
}

WorkerProcessLink* startSegmentFor(RackInMaking& c, const std::vector<vocari::SegmentNodeDesc>& nodes) {
    return startFor(
        c, [&] { return launchRunFor(c, nodes); },
        [&](std::unique_ptr<WorkerProcessLink> link) {
            return c.server.pluginHost.adoptSegment(nodes, std::move(link), uint32_t(c.channel));
        });
}
