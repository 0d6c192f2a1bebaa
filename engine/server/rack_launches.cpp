#include "engine/server/rack_launches.h"

#include "engine/plugins/worker_process_link.h"
#include "engine/server/engine_server.h"

namespace {

constexpr uint32_t kSampleRate = 48000;

std::unique_ptr<WorkerProcessLink> launchPluginFor(const RackInMaking& c, const vocari::SegmentNodeDesc& desc) {
    if (c.server.rebuilds.hasEnded()) return nullptr;
    auto link = std::make_unique<WorkerProcessLink>();
    if (!link->launchPlugin(c.exePath, desc.pluginRef, c.block, c.channels, kSampleRate)) return nullptr;
    return link;
}

}  // namespace

CountedLaunches::~CountedLaunches() {
    if (counted == 0) return;
    std::lock_guard<std::mutex> hostLock(hostMutex);
    settle();
}

std::unique_ptr<WorkerProcessLink> launchRunFor(const RackInMaking& c,
                                                const std::vector<vocari::SegmentNodeDesc>& nodes) {
    if (c.server.rebuilds.hasEnded() || nodes.empty() || nodes.size() > kLinkMaxNodes) return nullptr;
    auto link = std::make_unique<WorkerProcessLink>();
    if (!link->launchSegment(c.exePath, nodes, c.block, c.channels, kSampleRate)) return nullptr;
    return link;
}

namespace {

// Launched with the rack lock let go, counted by the host until adopted.
template <typename Launch, typename Adopt>
WorkerProcessLink* startFor(RackInMaking& c, Launch launch, Adopt adopt) {
    CountedLaunches counted(c.server.pluginHostMutex, c.server.pluginHost);
    {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        counted.add(1);
    }
    std::unique_ptr<WorkerProcessLink> launched;
    {
        const RackLockLetGo letGo(c.rackLock);
        launched = launch();
    }
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    counted.settle();
    return adopt(std::move(launched));
}

}  // namespace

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
