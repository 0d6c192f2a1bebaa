// The run rebuild that follows every rack shape edit and plugin change: the
// channel's hosted runs are brought in line with its chain, the nodes of runs
// that dissolve are rebuilt (as separate effects, else as one run again, else
// in the engine without a host), new children are given time to settle, the
// rack is installed, and plugin states and editors follow their nodes. The
// settle is waited for with the rack lock released; a rebuild of the channel
// begun meanwhile overtakes it, and only the newest installs its rack.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_factory.h"
#include "engine/plugins/worker_launch.h"
#include "engine/server/engine_server.h"
#include "engine/server/plugin_block.h"
#include "engine/server/rack_node_fields.h"
#include "platform/win/clock.h"

namespace {

// The limit runs on the performance counter, which a test can hold still to
// keep a rebuild waiting; the polls follow real time, in which children load.
constexpr int64_t kSettleLimitMs = 5000;
constexpr auto kSettlePoll = std::chrono::milliseconds(2);

struct StateSnapshot {
    uint32_t nodeId = 0;
    const WorkerProcessLink* link = nullptr;  // compared, never used
    std::vector<uint8_t> blob;
};

struct RebuildContext {
    EngineServer& server;
    AudioEngine& engine;
    int32_t channel;
    std::string exePath;
    uint32_t block, channels;
    AudioEngine::FreshNodes freshNodes;
    std::vector<uint32_t> editorIds;
    RunPlan hostedSegments;
    std::vector<WorkerProcessLink*> hostedLinks;
    // The link each fresh node that hosts a child was given, by the node's id.
    std::vector<std::pair<uint32_t, WorkerProcessLink*>> freshLinks;
};

RunPlan planOf(const std::vector<std::vector<RunMember>>& candidates) {
    RunPlan plan;
    for (const auto& group : candidates) {
        std::vector<vocari::SegmentNodeDesc> entry;
        for (const RunMember& m : group) entry.push_back({m.nodeId, m.nodeType, m.bypassed != 0, m.pluginText, m.locked != 0});
        if (runKeyOf(entry) != 0) plan.push_back(std::move(entry));
    }
    return plan;
}

std::vector<NodeType> typesOf(const std::vector<vocari::SegmentNodeDesc>& nodes) {
    std::vector<NodeType> types;
    for (const auto& node : nodes) types.push_back(node.nodeType);
    return types;
}

bool hostedById(const RunPlan& segments, uint32_t id) {
    for (const auto& segment : segments)
        for (const auto& node : segment)
            if (node.nodeId == id) return true;
    return false;
}

const NodeStateRecord* recordOf(const std::vector<NodeStateRecord>& records, uint32_t id) {
    for (const NodeStateRecord& record : records)
        if (record.nodeId == id) return &record;
    return nullptr;
}

// One node made in the engine from its last known state; null when the factory cannot make it.
std::unique_ptr<DspNode> remake(const vocari::SegmentNodeDesc& desc, const NodeStateRecord& record) {
    std::unique_ptr<DspNode> node = makeDspNode(desc.nodeType, desc.nodeId);
    if (node) applyNodeState(*node, record);
    return node;
}

bool rebuildAsSeparateEffects(RebuildContext& c, const std::vector<vocari::SegmentNodeDesc>& remaining,
                              const std::vector<NodeStateRecord>& records) {
    AudioEngine::FreshNodes made;
    std::vector<uint32_t> editors, startedPlugins;
    std::vector<std::pair<uint32_t, WorkerProcessLink*>> links;
    bool ok = true;
    for (const auto& desc : remaining) {
        const NodeStateRecord* record = recordOf(records, desc.nodeId);
        if (!record) continue;
        std::unique_ptr<DspNode> node = remake(desc, *record);
        if (!node) {
            ok = false;
            break;
        }
        if (record->editorVisible) editors.push_back(desc.nodeId);
        if (desc.nodeType == kPluginNodeType) {
            WorkerProcessLink* link = nullptr;
            if (!desc.pluginRef.empty()) {
                std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
                link = c.server.pluginHost.startPlugin(desc.nodeId, c.exePath, desc.pluginRef, c.block, c.channels,
                                                       48000, c.engine.engineTick(), uint32_t(c.channel));
            }
            if (!link) {
                ok = false;
                break;
            }
            startedPlugins.push_back(desc.nodeId);
            node->attachHost(link);
            links.emplace_back(desc.nodeId, link);
        }
        made.emplace_back(desc.nodeId, DspNodePtr(node.release()));
    }
    if (ok) {
        for (auto& entry : made) c.freshNodes.push_back(std::move(entry));
        c.freshLinks.insert(c.freshLinks.end(), links.begin(), links.end());
        c.editorIds.insert(c.editorIds.end(), editors.begin(), editors.end());
        return true;
    }
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    for (uint32_t id : startedPlugins) c.server.pluginHost.stopRunSoft(id);
    return false;
}

bool rebuildAsOneRun(RebuildContext& c, const std::vector<vocari::SegmentNodeDesc>& remaining,
                     const std::vector<NodeStateRecord>& records) {
    std::vector<vocari::SegmentNodeDesc> kept;
    for (const auto& desc : remaining)
        if (recordOf(records, desc.nodeId)) kept.push_back(desc);
    const uint32_t key = runKeyOf(kept);
    if (kept.empty() || key == 0) return false;
    // A plugin node without a plugin ends every stretch, so it never makes one.
    for (const auto& desc : kept)
        if (desc.nodeType == kPluginNodeType && desc.pluginRef.empty()) return false;
    WorkerProcessLink* link = nullptr;
    {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        link = c.server.pluginHost.startSegment(c.exePath, kept, c.block, c.channels, 48000, c.engine.engineTick(),
                                                uint32_t(c.channel));
    }
    if (!link) return false;
    std::unique_ptr<DspNode> segment = makeSegmentNode(key, typesOf(kept));
    if (!segment) {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        c.server.pluginHost.stopRunForced(kept.front().nodeId);
        return false;
    }
    segment->attachHost(link);
    c.freshNodes.emplace_back(key, DspNodePtr(segment.release()));
    c.freshLinks.emplace_back(key, link);
    c.hostedSegments.push_back(kept);
    c.hostedLinks.push_back(link);
    std::cerr << "[EngineServer] ch" << c.channel << ": could not rebuild the run starting at node "
              << kept.front().nodeId << " as separate effects; kept it as one" << std::endl;
    return true;
}

// The node made in the engine from its last known state; false when it has
// none or the factory cannot make it.
bool remakeInEngine(RebuildContext& c, const vocari::SegmentNodeDesc& desc,
                    const std::vector<NodeStateRecord>& records) {
    const NodeStateRecord* record = recordOf(records, desc.nodeId);
    if (!record) return false;
    std::unique_ptr<DspNode> node = remake(desc, *record);
    if (!node) return false;
    if (record->editorVisible) c.editorIds.push_back(desc.nodeId);
    c.freshNodes.emplace_back(desc.nodeId, DspNodePtr(node.release()));
    return true;
}

void rebuildInEngine(RebuildContext& c, const std::vector<vocari::SegmentNodeDesc>& remaining,
                     const std::vector<NodeStateRecord>& records) {
    for (const auto& desc : remaining)
        if (remakeInEngine(c, desc, records))
            std::cerr << "[EngineServer] ch" << c.channel << " node " << desc.nodeId
                      << ": no process could host this effect; it is passing audio through" << std::endl;
}

// A stopped run describes its plugins as it hosted them; a node whose plugin
// was cleared or replaced since must not get the old one back.
void takeCurrentPlugins(AudioEngine& engine, uint32_t ch, std::vector<vocari::SegmentNodeDesc>& nodes) {
    std::lock_guard<std::mutex> lock(engine.control.engineMutex);
    for (auto& node : nodes)
        for (const NodeShadow& shadow : engine.shadowRack(int32_t(ch)))
            if (shadow.nodeId == node.nodeId) node.pluginRef = shadow.pluginText;
}

void rebuildLeavingRun(RebuildContext& c, const InstalledRun& leaving) {
    std::vector<vocari::SegmentNodeDesc> remaining;
    std::vector<uint32_t> ids;
    for (const auto& node : leaving.nodes)
        if (!hostedById(c.hostedSegments, node.nodeId)) {
            remaining.push_back(node);
            ids.push_back(node.nodeId);
        }
    if (remaining.empty()) return;
    takeCurrentPlugins(c.engine, uint32_t(c.channel), remaining);
    if (ids.size() > kLinkMaxNodes) ids.resize(kLinkMaxNodes);
    std::vector<NodeStateRecord> records;
    c.engine.buildRunParamBlocks(uint32_t(c.channel), ids, records);
    if (rebuildAsSeparateEffects(c, remaining, records)) return;
    if (rebuildAsOneRun(c, remaining, records)) return;
    rebuildInEngine(c, remaining, records);
}

void placeStartedRun(RebuildContext& c, const RunChange& started) {
    const uint32_t first = started.nodes.front().nodeId;
    size_t k = 0;
    while (k < c.hostedSegments.size() && c.hostedSegments[k].front().nodeId != first) ++k;
    if (k == c.hostedSegments.size()) return;
    std::unique_ptr<DspNode> segment = makeSegmentNode(runKeyOf(started.nodes), typesOf(started.nodes));
    if (!segment) {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        c.server.pluginHost.stopRunForced(first);
        c.hostedSegments.erase(c.hostedSegments.begin() + ptrdiff_t(k));
        c.hostedLinks.erase(c.hostedLinks.begin() + ptrdiff_t(k));
        return;
    }
    segment->attachHost(started.link);
    c.freshNodes.emplace_back(runKeyOf(started.nodes), DspNodePtr(segment.release()));
    c.freshLinks.emplace_back(runKeyOf(started.nodes), started.link);
}

// Still on its way: the run's child has neither exited (crashed, refused
// its load) nor loaded with its whole run built and its held states taken.
// A run that a newer rebuild of the channel has stopped is not waited for.
bool runUnsettled(PluginHost& host, const RunChange& run) {
    WorkerProcessLink* link = host.linkOfNode(run.nodes.front().nodeId);
    if (link != run.link || link->childHasExited()) return false;
    std::vector<uint32_t> ids;
    for (const auto& node : run.nodes) ids.push_back(node.nodeId);
    const bool built = !link->hasSegmentArea() || link->segmentCount() == run.nodes.size();
    return !link->isLoaded() || !built || host.runHasPendingState(ids);
}

// Until every new child has settled, the engine stops or the limit passes.
void settleStartedRuns(RebuildContext& c, const std::vector<RunChange>& started, int64_t limit) {
    for (;;) {
        if (c.server.rebuilds.hasEnded()) return;
        bool unsettled = false;
        {
            std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
            PluginHost& host = c.server.pluginHost;
            host.reportLatency();
            for (const RunChange& run : started) unsettled = unsettled || runUnsettled(host, run);
        }
        if (!unsettled) return;
        if (qpcNow() > limit) {
            std::cerr << "[EngineServer] ch" << c.channel << ": a rebuilt run did not settle in time; swapping anyway"
                      << std::endl;
            return;
        }
        std::this_thread::sleep_for(kSettlePoll);
    }
}

// Other clients' rack edits, rebuilds of this channel among them, go on while
// the channel's new children load.
void settleWithoutRackLock(RebuildContext& c, const std::vector<RunChange>& started,
                           std::unique_lock<std::mutex>& rackLock, int64_t limit) {
    rackLock.unlock();
    struct Relock {
        std::unique_lock<std::mutex>& rackLock;
        ~Relock() { rackLock.lock(); }
    } relock{rackLock};
    settleStartedRuns(c, started, limit);
}

bool linkIsLive(const PluginHost& host, const WorkerProcessLink* link) {
    for (const PluginRun& run : host.runList())
        if (run.link.get() == link) return true;
    return false;
}

// What this rebuild made for a run that was stopped while the children
// settled must not reach the mix thread, which would keep a link that is freed.
void dropStoppedLinks(RebuildContext& c) {
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    const PluginHost& host = c.server.pluginHost;
    for (const auto& [id, link] : c.freshLinks)
        if (!linkIsLive(host, link))
            std::erase_if(c.freshNodes, [id = id](const auto& fresh) { return fresh.first == id; });
    for (size_t k = c.hostedLinks.size(); k-- > 0;)
        if (!linkIsLive(host, c.hostedLinks[k])) {
            c.hostedLinks.erase(c.hostedLinks.begin() + ptrdiff_t(k));
            c.hostedSegments.erase(c.hostedSegments.begin() + ptrdiff_t(k));
        }
}

bool installedRun(const ChannelRebuild& state, uint32_t key, const WorkerProcessLink* link) {
    return std::any_of(state.installed.begin(), state.installed.end(),
                       [&](const InstalledRun& run) { return run.key == key && run.link == link; });
}

bool hostsRun(const RebuildContext& c, const InstalledRun& run) {
    for (size_t k = 0; k < c.hostedSegments.size(); ++k)
        if (c.hostedLinks[k] == run.link && runKeyOf(c.hostedSegments[k]) == run.key) return true;
    return false;
}

// The nodes of an installed run that this rack no longer hosts, whoever
// stopped the run, are made again (as separate effects, else as one run, else
// in the engine without a host): the engine has no node of their own.
void rebuildLeavingRuns(RebuildContext& c, const ChannelRebuild& state) {
    for (const InstalledRun& run : state.installed)
        if (!hostsRun(c, run)) rebuildLeavingRun(c, run);
}

bool hasFreshNode(const RebuildContext& c, uint32_t id) {
    return std::any_of(c.freshNodes.begin(), c.freshNodes.end(), [id](const auto& fresh) { return fresh.first == id; });
}

// A run that an older rebuild started and never installed, its rack being
// overtaken by this one, has no node in the engine yet: it gets one here.
void placeUninstalledRuns(RebuildContext& c, const ChannelRebuild& state) {
    for (size_t k = 0; k < c.hostedSegments.size(); ++k) {
        const uint32_t key = runKeyOf(c.hostedSegments[k]);
        if (installedRun(state, key, c.hostedLinks[k]) || hasFreshNode(c, key)) continue;
        std::unique_ptr<DspNode> segment = makeSegmentNode(key, typesOf(c.hostedSegments[k]));
        if (!segment) continue;
        segment->attachHost(c.hostedLinks[k]);
        c.freshNodes.emplace_back(key, DspNodePtr(segment.release()));
        c.freshLinks.emplace_back(key, c.hostedLinks[k]);
    }
}

// Once the channel's new rack is posted, nothing the engine runs after it
// reaches a link retired from the channel's runs before it. The reconcile
// thread frees them: ending their children takes time no edit should wait.
void stampRetiredLinks(EngineServer& server, int32_t channel) {
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    server.pluginHost.setRetireTick(server.engine->engineTick(), channel);
}

void installRack(RebuildContext& c, ChannelRebuild& state) {
    const uint32_t ch = uint32_t(c.channel);
    std::vector<RunRecord> runs;
    state.installed.clear();
    for (size_t k = 0; k < c.hostedSegments.size(); ++k) {
        RunRecord record;
        record.runNodeId = runKeyOf(c.hostedSegments[k]);
        for (const auto& node : c.hostedSegments[k]) record.memberIds.push_back(node.nodeId);
        record.link = c.hostedLinks[k];
        state.installed.push_back({record.runNodeId, c.hostedLinks[k], c.hostedSegments[k]});
        runs.push_back(std::move(record));
    }
    c.engine.setRackFromServer(ch, std::move(runs), std::move(c.freshNodes));
    for (const auto& segment : c.hostedSegments) c.engine.refreshRunNode(ch, segment.front().nodeId);
    stampRetiredLinks(c.server, c.channel);
}

// A rack overtaken by a newer rebuild is never installed: the plugin children
// it started for separate effects would host nodes that nothing plays.
void dropOvertakenPlugins(RebuildContext& c) {
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    PluginHost& host = c.server.pluginHost;
    for (const auto& [id, link] : c.freshLinks) {
        WorkerProcessLink* now = host.linkOfNode(id);
        if (now == link && !now->hasSegmentArea()) host.stopRunSoft(id);
    }
}

// One plugin node in a run of its own; false when its child cannot start.
bool hostOnItsOwn(RebuildContext& c, const vocari::SegmentNodeDesc& desc, std::vector<RunChange>& madeRuns) {
    WorkerProcessLink* link = nullptr;
    {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        link = c.server.pluginHost.startSegment(c.exePath, {desc}, c.block, c.channels, 48000, c.engine.engineTick(),
                                                uint32_t(c.channel));
    }
    if (!link) return false;
    const uint32_t key = runKeyOf({desc});
    std::unique_ptr<DspNode> segment = makeSegmentNode(key, {desc.nodeType});
    if (!segment) {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        c.server.pluginHost.stopRunForced(desc.nodeId);
        return false;
    }
    segment->attachHost(link);
    c.freshNodes.emplace_back(key, DspNodePtr(segment.release()));
    c.freshLinks.emplace_back(key, link);
    c.hostedSegments.push_back({desc});
    c.hostedLinks.push_back(link);
    madeRuns.push_back({{desc}, link});
    return true;
}

// A run whose child has exited (a plugin of it refused its load or crashed)
// would keep every node of its stretch silent: each of its plugins is hosted
// in a run of its own and its other nodes in the engine, so that only a
// plugin that cannot load stays silent. Returns the new runs, to be waited for.
std::vector<RunChange> dissolveExitedRuns(RebuildContext& c) {
    std::vector<RunChange> madeRuns;
    for (size_t k = c.hostedSegments.size(); k-- > 0;) {
        std::vector<vocari::SegmentNodeDesc> nodes = c.hostedSegments[k];
        WorkerProcessLink* const link = c.hostedLinks[k];
        if (nodes.size() < 2) continue;
        {
            std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
            if (c.server.pluginHost.linkOfNode(nodes.front().nodeId) != link || !link->childHasExited()) continue;
            c.server.pluginHost.stopRunForced(nodes.front().nodeId);
        }
        const uint32_t key = runKeyOf(nodes);
        std::erase_if(c.freshNodes, [key](const auto& fresh) { return fresh.first == key; });
        std::erase_if(c.freshLinks, [key](const auto& fresh) { return fresh.first == key; });
        c.hostedSegments.erase(c.hostedSegments.begin() + ptrdiff_t(k));
        c.hostedLinks.erase(c.hostedLinks.begin() + ptrdiff_t(k));
        takeCurrentPlugins(c.engine, uint32_t(c.channel), nodes);
        std::vector<uint32_t> ids;
        for (const auto& node : nodes) ids.push_back(node.nodeId);
        std::vector<NodeStateRecord> records;
        c.engine.buildRunParamBlocks(uint32_t(c.channel), ids, records);
        for (const auto& desc : nodes) {
            if (desc.nodeType != kPluginNodeType)
                remakeInEngine(c, desc, records);
            else if (desc.pluginRef.empty() || !hostOnItsOwn(c, desc, madeRuns))
                rebuildInEngine(c, {desc}, records);
        }
    }
    return madeRuns;
}

bool hostsRunOn(EngineServer& server, int32_t channel) {
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    const auto& runs = server.pluginHost.runList();
    return std::any_of(runs.begin(), runs.end(), [channel](const PluginRun& run) { return run.channel == channel; });
}

// A run this rebuild started whose child exited after a newer rebuild had
// taken it over as it stood: nobody else is waiting for it.
bool startedRunExited(RebuildContext& c, const std::vector<RunChange>& started) {
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    return std::any_of(started.begin(), started.end(), [&](const RunChange& run) {
        return run.nodes.size() > 1 && c.server.pluginHost.linkOfNode(run.nodes.front().nodeId) == run.link &&
               run.link->childHasExited();
    });
}

// True when the channel wants one more rebuild to part a run of this one's
// that a newer rebuild installed before its child exited.
bool rebuildOnce(EngineServer& server, int32_t channel, std::unique_lock<std::mutex>& rackLock) {
    AudioEngine* const engine = server.engine;
    PluginHost& pluginHost = server.pluginHost;
    std::mutex& pluginHostMutex = server.pluginHostMutex;
    ChannelRebuild& state = server.rebuilds.of(channel);
    RebuildContext c{server, *engine, channel, {}, 0, 0, {}, {}, {}, {}, {}};
    const uint32_t ch = uint32_t(channel);
    const RunPlan plan = planOf(engine->candidateRuns(ch));
    // A channel emptied of its last hosted node still has its run to stop.
    if (plan.empty() && engine->rackIsEmpty(ch) && engine->runsEmpty(ch) && !hostsRunOn(server, channel)) {
        stampRetiredLinks(server, channel);
        return false;
    }
    const uint64_t number = state.begun.fetch_add(1, std::memory_order_acq_rel) + 1;
    c.exePath = server.workerProgramPath();
    c.block = uint32_t(pluginBlockFrames(int32_t(engine->channelBlockFrames(ch))));
    const uint32_t counted = engine->channelPluginChannels(ch);
    c.channels = counted < 1 ? 2 : counted;

    std::vector<StateSnapshot> snapshots;
    std::vector<RunChange> started;
    {
        std::lock_guard<std::mutex> hostLock(pluginHostMutex);
        if (pluginHost.runsDiffer(ch, plan))
            for (const auto& entry : plan)
                for (const auto& node : entry) {
                    if (node.nodeType != kPluginNodeType) continue;
                    const WorkerProcessLink* link = pluginHost.linkOfNode(node.nodeId);
                    StateSnapshot snapshot{node.nodeId, link, {}};
                    // A node given another plugin must not be handed the old one's state.
                    if (link && pluginHost.nodePluginPathIs(node.nodeId, node.pluginRef) &&
                        pluginHost.stateForRebuild(node.nodeId, snapshot.blob) && !snapshot.blob.empty())
                        snapshots.push_back(std::move(snapshot));
                }
        pluginHost.rebuildRuns(c.exePath, ch, plan, c.block, c.channels, 48000, engine->engineTick(), &started,
                               nullptr, nullptr);
        for (const auto& entry : plan) {
            WorkerProcessLink* link = pluginHost.linkOfNode(entry.front().nodeId);
            if (link && link->hasSegmentArea()) {
                c.hostedSegments.push_back(entry);
                c.hostedLinks.push_back(link);
            }
        }
    }
    for (const RunChange& run : started) placeStartedRun(c, run);
    rebuildLeavingRuns(c, state);
    placeUninstalledRuns(c, state);
    // One limit for the whole rebuild, set while the rack lock is held:
    // whoever finds the lock free again finds it already running.
    const int64_t limit = qpcNow() + kSettleLimitMs * (kQpcFrequency / 1000);
    if (!started.empty()) {
        settleWithoutRackLock(c, started, rackLock, limit);
        dropStoppedLinks(c);
    }
    const auto isNewest = [&] { return state.begun.load(std::memory_order_acquire) == number; };
    // No child is started for a rack the stopping engine will never play.
    if (isNewest() && !server.rebuilds.hasEnded()) {
        const std::vector<RunChange> madeRuns = dissolveExitedRuns(c);
        if (!madeRuns.empty()) {
            settleWithoutRackLock(c, madeRuns, rackLock, limit);
            dropStoppedLinks(c);
        }
    }

    const bool newest = isNewest();
    if (newest)
        installRack(c, state);
    else
        dropOvertakenPlugins(c);
    {
        std::lock_guard<std::mutex> hostLock(pluginHostMutex);
        for (const StateSnapshot& snapshot : snapshots) {
            const WorkerProcessLink* now = pluginHost.linkOfNode(snapshot.nodeId);
            if (now && now != snapshot.link)
                pluginHost.holdPluginState(snapshot.nodeId, snapshot.blob.data(), snapshot.blob.size());
        }
    }
    if (newest)
        for (uint32_t id : c.editorIds) engine->setPluginEditorVisible(ch, id, true);
    return !newest && !server.rebuilds.hasEnded() && startedRunExited(c, started);
}

}  // namespace

std::string EngineServer::workerProgramPath() const {
    return pluginWorkerProgram.empty() ? engineExePath() : pluginWorkerProgram;
}

void EngineServer::rebuildChannelRuns(int32_t channel, std::unique_lock<std::mutex>& rackLock) {
    if (!engine || !rebuilds.holds(channel)) return;
    if (rebuildOnce(*this, channel, rackLock)) rebuildOnce(*this, channel, rackLock);
}
