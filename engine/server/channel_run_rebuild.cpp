// A channel's rack made ready and installed. The rack is planned from the
// chain (a stretch longer than one child takes is cut into runs that each
// fit one; a plugin once parted is hosted alone), the runs it does not share
// with the installed rack are started until its limit passes (their children
// launched, and the states they carry read, with every lock let go; the rest
// are left to the next rack, which the driver makes at once), and they are
// waited for with the rack lock let go until each has loaded, refused its
// load, exited or passed the limit; meanwhile the installed rack keeps
// playing. A run that exited, or passed the limit without loading, while it
// hosted several plugins is parted and the rack planned again, within the
// same limit. A plan is made again at once when a node of its runs is
// removed, and when one is set to another plugin while its run has been
// loading for as long as children commonly take. Then the rack is installed,
// the links it let go are stamped for the reconcile thread to free, and
// those started for it that it never installed are asked to leave and freed
// without waiting for a tick: the mix thread never reached them.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/base/console_line.h"
#include "engine/core/audio_engine.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_factory.h"
#include "engine/plugins/worker_launch.h"
#include "engine/plugins/worker_link_layout.h"
#include "engine/server/channel_rack_ready.h"
#include "engine/server/engine_server.h"
#include "engine/server/leaving_run_nodes.h"
#include "engine/server/pinned_state_reads.h"
#include "engine/server/plugin_block.h"
#include "engine/server/rack_launches.h"
#include "engine/server/rack_node_fields.h"
#include "engine/server/set_answer_bound.h"
#include "platform/win/clock.h"

namespace {

// The limit runs on the performance counter, which a test can hold still to
// keep a rack waiting; the polls follow real time, in which children load.
// Every edit is answered within its bound from its request's arrival,
// whatever racks came before its own and however long their children took
// to start: the rack that holds it reaches its limit the rack's margin
// sooner, which leaves time for the launches begun before it to end, to part
// what still loads and plan once more (starting no child), to make the
// rack's nodes, install it and queue the answers.
constexpr int64_t kSettleLimitMs = 5000;
constexpr auto kSettlePoll = std::chrono::milliseconds(2);
// A run whose node was set to another plugin is waited for this long, in
// real time, as children commonly take to load: one that has loaded by then
// is installed and replaced by the next rack, which costs no more children,
// and one still loading is given up, so that sets arriving faster than
// children load still let racks settle.
constexpr int64_t kUnwantedRunWaitMs = 1000;

struct StateSnapshot {
    uint32_t nodeId = 0;
    const WorkerProcessLink* link = nullptr;  // compared, never used
    std::string pluginRef;                    // the plugin whose state it is
    std::vector<uint8_t> blob;
};

// Where a snapshot's read was asked, and for which plugin.
struct SnapshotSource {
    const WorkerProcessLink* link = nullptr;
    std::string pluginRef;
};

// What making one rack ready keeps over its plans.
struct Preparation {
    int64_t limit = 0;
    uint64_t through = 0;  // the newest edit the latest plan holds
    bool partedAtLimit = false;
    // Planned again already for a node set to another plugin while its run
    // loaded: once only, so that each rack starts one generation of
    // children at most beyond its first plan.
    bool replannedForSet = false;
    std::vector<const WorkerProcessLink*> startedHere;
    // The runs of the latest plan that were not started before the limit.
    std::vector<RunChange> deferred;
    // The states of plugins as the installed rack's children held them.
    std::vector<StateSnapshot> snapshots;
};

// The rack's limit now: its own, or sooner for an edit only the next rack holds.
int64_t limitNow(const ChannelRebuild& state, const Preparation& p) {
    const int64_t unheld = state.firstUnheldArrival.load(std::memory_order_acquire);
    return unheld == INT64_MAX ? p.limit : std::min(p.limit, unheld + qpcTicksOfMs(kMakeWayWithinMs));
}

enum class Wait { settled, pastLimit, chainChanged, ended };

bool isParted(const ChannelRebuild& state, const RunMember& m) {
    return std::any_of(state.parted.begin(), state.parted.end(), [&](const PartedPlugin& p) {
        return p.nodeId == m.nodeId && p.pluginRef == m.pluginText;
    });
}

// A parting lasts while its node holds the plugin that was parted.
void forgetStaleParts(ChannelRebuild& state, const std::vector<std::vector<RunMember>>& candidates) {
    std::erase_if(state.parted, [&](const PartedPlugin& p) {
        for (const auto& group : candidates)
            for (const RunMember& m : group)
                if (m.nodeId == p.nodeId && m.pluginText == p.pluginRef) return false;
        return true;
    });
}

vocari::SegmentNodeDesc descOf(const RunMember& m) {
    return {m.nodeId, m.nodeType, m.bypassed != 0, m.pluginText, m.locked != 0};
}

bool hostsPlugin(const RunMember& m) { return m.nodeType == kPluginNodeType && !m.pluginText.empty(); }

// A stretch of the chain cut into the runs one child each can take: each at
// most kLinkMaxNodes nodes long, from a plugin to a plugin, the nodes between
// two of them playing in the engine.
std::vector<std::vector<RunMember>> childSizedRuns(const std::vector<RunMember>& stretch) {
    std::vector<std::vector<RunMember>> runs;
    size_t from = 0;
    for (;;) {
        while (from < stretch.size() && !hostsPlugin(stretch[from])) ++from;
        if (from == stretch.size()) return runs;
        size_t end = std::min(stretch.size(), from + kLinkMaxNodes);
        while (!hostsPlugin(stretch[end - 1])) --end;
        runs.emplace_back(stretch.begin() + ptrdiff_t(from), stretch.begin() + ptrdiff_t(end));
        from = end;
    }
}

// The runs of the chain: a run that holds a parted plugin is hosted as one
// run per plugin, its other nodes in the engine.
RunPlan planOf(const ChannelRebuild& state, const std::vector<std::vector<RunMember>>& candidates) {
    RunPlan plan;
    const auto add = [&plan](std::vector<vocari::SegmentNodeDesc> entry) {
        if (runKeyOf(entry) != 0) plan.push_back(std::move(entry));
    };
    for (const auto& stretch : candidates)
        for (const auto& group : childSizedRuns(stretch)) {
            const bool parted =
                std::any_of(group.begin(), group.end(), [&](const RunMember& m) { return isParted(state, m); });
            if (!parted) {
                std::vector<vocari::SegmentNodeDesc> entry;
                for (const RunMember& m : group) entry.push_back(descOf(m));
                add(std::move(entry));
                continue;
            }
            for (const RunMember& m : group)
                if (hostsPlugin(m)) add({descOf(m)});
        }
    return plan;
}

bool hostsRunOn(EngineServer& server, int32_t channel) {
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    const auto& runs = server.pluginHost.runList();
    return std::any_of(runs.begin(), runs.end(), [channel](const PluginRun& run) { return run.channel == channel; });
}

bool isStartedHere(const Preparation& p, const WorkerProcessLink* link) {
    return std::find(p.startedHere.begin(), p.startedHere.end(), link) != p.startedHere.end();
}

// Under the plugin host lock: the reads of the states the installed rack's
// plugins carry into the runs about to replace theirs, pinned to be made
// with every lock let go. A node given another plugin must not be handed
// the old one's state, and a node whose run stays keeps its child's.
void planSnapshot(PluginHost& host, const RunPlan& plan, const std::vector<size_t>& toStart, const Preparation& p,
                  PinnedStateReads& reads, std::vector<SnapshotSource>& readFrom) {
    for (size_t k : toStart)
        for (const auto& node : plan[k]) {
            if (node.nodeType != kPluginNodeType) continue;
            const WorkerProcessLink* link = host.linkOfNode(node.nodeId);
            if (!link || isStartedHere(p, link)) continue;
            if (std::any_of(p.snapshots.begin(), p.snapshots.end(),
                            [&](const StateSnapshot& s) { return s.nodeId == node.nodeId; }))
                continue;
            if (reads.addCarried(node.nodeId, node.pluginRef)) readFrom.push_back({link, node.pluginRef});
        }
}

// The host's runs brought in line with the plan: runs it shares with the
// hosted ones are kept, the others started; what an earlier plan of this
// rack started and this one drops is let go at once. The states the
// replaced runs carry are read while the new children launch, with the rack
// and host locks let go; the children are adopted under them after, each
// only if no other run took one of its nodes meanwhile. False when the
// engine stopped meanwhile: the host is left as it was, and no rack follows,
// so that no run is let go for the reconcile thread to end as the engine ends.
bool hostPlan(RackInMaking& c, const RunPlan& plan, Preparation& p) {
    PluginHost& host = c.server.pluginHost;
    const uint32_t ch = uint32_t(c.channel);
    PinnedStateReads snapshot(c.server.pluginHostMutex, host);
    CountedLaunches counted(c.server.pluginHostMutex, host);
    std::vector<SnapshotSource> readFrom;
    std::vector<size_t> toStart;
    {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        toStart = host.entriesToStart(ch, plan);
        counted.add(toStart.size());
        planSnapshot(host, plan, toStart, p, snapshot, readFrom);
    }
    std::vector<std::unique_ptr<WorkerProcessLink>> launched(plan.size());
    std::vector<size_t> deferredEntries;
    {
        const RackLockLetGo letGo(c.rackLock);
        snapshot.begin();
        // A plan made again past the limit, for runs parted there, begins no
        // launch: the next rack starts them, which the driver makes at once.
        deferredEntries = launchRunsFor(
            c, plan, toStart, launched, [&] { return limitNow(c.server.rebuilds.of(c.channel), p); },
            !p.partedAtLimit);
        snapshot.await();
    }
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    snapshot.finish();
    for (size_t i = 0; i < snapshot.list().size(); ++i) {
        const PluginStateRead& read = snapshot.list()[i];
        if (read.ok && !read.bytes.empty())
            p.snapshots.push_back({read.nodeId, readFrom[i].link, readFrom[i].pluginRef, read.bytes});
    }
    if (c.server.rebuilds.hasEnded()) {
        for (size_t k = 0; k < plan.size(); ++k)
            if (launched[k]) host.releaseLaunched(std::move(launched[k]), plan[k], ch);
        counted.settle();
        return false;
    }
    std::vector<RunChange> started;
    host.adoptRuns(ch, plan, launched, &started, nullptr, nullptr);
    counted.settle();
    for (size_t k : deferredEntries) p.deferred.push_back({plan[k], nullptr});
    for (const RunChange& run : started) p.startedHere.push_back(run.link);
    host.releaseUnreached(p.startedHere);
    for (const auto& entry : plan) {
        WorkerProcessLink* link = host.linkOfNode(entry.front().nodeId);
        if (link && link->hasSegmentArea()) {
            c.hostedSegments.push_back(entry);
            c.hostedLinks.push_back(link);
        }
    }
    return true;
}

bool installedRun(const ChannelRebuild& state, uint32_t key, const WorkerProcessLink* link) {
    return std::any_of(state.installed.begin(), state.installed.end(),
                       [&](const InstalledRun& run) { return run.key == key && run.link == link; });
}

// The hosted runs the installed rack does not play: the ones this rack waits for.
std::vector<RunChange> newRunsOf(const RackInMaking& c, const ChannelRebuild& state) {
    std::vector<RunChange> runs;
    for (size_t k = 0; k < c.hostedSegments.size(); ++k)
        if (!installedRun(state, runKeyOf(c.hostedSegments[k]), c.hostedLinks[k]))
            runs.push_back({c.hostedSegments[k], c.hostedLinks[k]});
    return runs;
}

// Each new run gets its segment node in the engine.
void placeNewRuns(RackInMaking& c, const std::vector<RunChange>& runs) {
    for (const RunChange& run : runs) {
        const uint32_t key = runKeyOf(run.nodes);
        std::unique_ptr<DspNode> segment = makeSegmentNode(key, typesOf(run.nodes));
        if (!segment) continue;
        segment->attachHost(run.link);
        c.freshNodes.emplace_back(key, DspNodePtr(segment.release()));
        c.freshLinks.emplace_back(key, run.link);
    }
}

bool hostsRun(const RackInMaking& c, const InstalledRun& run) {
    for (size_t k = 0; k < c.hostedSegments.size(); ++k)
        if (c.hostedLinks[k] == run.link && runKeyOf(c.hostedSegments[k]) == run.key) return true;
    return false;
}

// Still on its way: the run's child has neither exited (crashed, refused
// its load) nor loaded with its whole run built and its held states taken.
// A run stopped meanwhile is not waited for.
bool runUnsettled(PluginHost& host, const RunChange& run) {
    WorkerProcessLink* link = host.linkOfNode(run.nodes.front().nodeId);
    if (link != run.link || link->childHasExited()) return false;
    const bool built = !link->hasSegmentArea() || link->segmentCount() == run.nodes.size();
    return !link->isLoaded() || !built || host.runHasPendingState(nodeIdsOf(run.nodes));
}

enum class ChainChange { none, nodeRemoved, nodeSetAgain };

// What became of the runs' nodes in the chain since they were planned.
ChainChange chainChangeOf(AudioEngine& engine, int32_t channel, const std::vector<RunChange>& runs) {
    std::lock_guard<std::mutex> lock(engine.control.engineMutex);
    const std::vector<NodeShadow>& shadow = engine.shadowRack(channel);
    ChainChange change = ChainChange::none;
    for (const RunChange& run : runs)
        for (const auto& node : run.nodes) {
            const auto now = std::find_if(shadow.begin(), shadow.end(),
                                          [&](const NodeShadow& s) { return s.nodeId == node.nodeId; });
            if (now == shadow.end()) return ChainChange::nodeRemoved;
            if (node.nodeType == kPluginNodeType && now->pluginText != node.pluginRef)
                change = ChainChange::nodeSetAgain;
        }
    return change;
}

// Until every new run has settled, the engine stops, the limit passes, or a
// node the runs host is removed, or was set to another plugin while its run
// still loads past the time children commonly take: no rack will play such
// a run, and the rack is planned again rather than wait for a child that no
// node wants. Other clients' edits go on meanwhile.
Wait settleNewRuns(RackInMaking& c, const ChannelRebuild& state, const std::vector<RunChange>& runs,
                   Preparation& p) {
    uint64_t seen = p.through;
    const int64_t waitFrom = monotonicQpcNow();
    bool setAgain = false;
    for (;;) {
        if (c.server.rebuilds.hasEnded()) return Wait::ended;
        const uint64_t posted = state.posted.load(std::memory_order_acquire);
        // Planned again within the limit only, so that edits never keep the channel from installing.
        const bool beforeLimit = qpcNow() <= limitNow(state, p);
        if (posted != seen && beforeLimit) {
            seen = posted;
            const ChainChange change = chainChangeOf(c.engine, c.channel, runs);
            if (change == ChainChange::nodeRemoved) return Wait::chainChanged;
            setAgain = change == ChainChange::nodeSetAgain;
        }
        if (setAgain && beforeLimit && !p.replannedForSet &&
            monotonicQpcNow() - waitFrom >= qpcTicksOfMs(kUnwantedRunWaitMs)) {
            p.replannedForSet = true;
            return Wait::chainChanged;
        }
        bool unsettled = false;
        {
            std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
            PluginHost& host = c.server.pluginHost;
            for (const RunChange& run : runs) unsettled = unsettled || runUnsettled(host, run);
            // After the runs were judged, so a run that loaded in between is
            // reported before its rack is installed, not at some later tick.
            host.reportLatency();
        }
        if (!unsettled) return Wait::settled;
        if (qpcNow() > limitNow(state, p)) return Wait::pastLimit;
        c.server.rebuilds.of(c.channel).waitsBegun.fetch_add(1, std::memory_order_release);
        std::this_thread::sleep_for(kSettlePoll);
    }
}

// A run the rack before left to start was judged then as one still loading
// at its limit: like a run parted at the limit, it plays once it loads, and
// no rack waits for it.
bool startsLateRun(const ChannelRebuild& state, const RunChange& run) {
    return std::all_of(run.nodes.begin(), run.nodes.end(), [&](const vocari::SegmentNodeDesc& node) {
        return node.nodeType != kPluginNodeType ||
               std::any_of(state.leftToStart.begin(), state.leftToStart.end(), [&](const PartedPlugin& left) {
                   return left.nodeId == node.nodeId && left.pluginRef == node.pluginRef;
               });
    });
}

// With the rack lock let go, as every client's edit and the other channels'
// drivers take it: the new runs' segment nodes and the nodes of the runs the
// rack lets go are made (allocation that a busy machine slows by seconds),
// and the new runs are waited for. What they read of the channel's state
// only this driver writes; edits landing meanwhile are met as while settling.
Wait makeNodesAndSettle(RackInMaking& c, const ChannelRebuild& state, const std::vector<RunChange>& newRuns,
                        Preparation& p, std::unique_lock<std::mutex>& rackLock) {
    const RackLockLetGo letGo(&rackLock);
    placeNewRuns(c, newRuns);
    for (const InstalledRun& run : state.installed)
        if (!hostsRun(c, run)) rebuildLeavingRun(c, run);
    std::vector<RunChange> waited = newRuns;
    std::erase_if(waited, [&](const RunChange& run) { return startsLateRun(state, run); });
    if (waited.empty()) return Wait::settled;
    return settleNewRuns(c, state, waited, p);
}

bool linkIsLive(const PluginHost& host, const WorkerProcessLink* link) {
    for (const PluginRun& run : host.runList())
        if (run.link.get() == link) return true;
    return false;
}

// What was made for a run stopped while the children settled (another
// client's edit stops a plugin run of its node) must not reach the mix
// thread, which would keep a link that is freed.
void dropStoppedLinks(RackInMaking& c) {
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

void markParted(ChannelRebuild& state, const std::vector<vocari::SegmentNodeDesc>& nodes) {
    for (const auto& node : nodes)
        if (node.nodeType == kPluginNodeType && !node.pluginRef.empty())
            state.parted.push_back({node.nodeId, node.pluginRef});
}

// The new runs that exited, or were still loading when the limit passed,
// are parted; true when one of them hosted more than one node, so that the
// rack must be planned again for its plugins to play.
bool partFailedRuns(RackInMaking& c, ChannelRebuild& state, const std::vector<RunChange>& runs, bool pastLimit) {
    bool replan = false;
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    for (const RunChange& run : runs) {
        if (c.server.pluginHost.linkOfNode(run.nodes.front().nodeId) != run.link) continue;
        const bool failed = run.link->childHasExited() || (pastLimit && !run.link->isLoaded());
        if (!failed) continue;
        markParted(state, run.nodes);
        replan = replan || run.nodes.size() > 1;
    }
    return replan;
}

// Under the plugin host lock. Once the channel's new rack is posted, nothing
// the engine runs after it reaches a link retired from the channel's runs
// before it. The reconcile thread frees them: ending their children takes
// time no edit should wait.
void stampRetiredLinksHeld(EngineServer& server, int32_t channel, const Preparation& p) {
    server.pluginHost.releaseUnreached(p.startedHere);
    server.pluginHost.setRetireTick(server.engine->engineTick(), channel);
}

void stampRetiredLinks(EngineServer& server, int32_t channel, const Preparation& p) {
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    stampRetiredLinksHeld(server, channel, p);
}

// The plugin the rack planned for a node in a run it left to start; null
// when the node is in no such run.
const std::string* deferredPluginOf(const Preparation& p, uint32_t nodeId) {
    for (const RunChange& run : p.deferred)
        for (const auto& node : run.nodes)
            if (node.nodeId == nodeId && node.nodeType == kPluginNodeType) return &node.pluginRef;
    return nullptr;
}

// Under the rack lock: the state a node's old child carried, kept for the
// run a later rack starts for it, as a set's state is, unless one is kept already.
void keepStateForLaterRun(ChannelRebuild& state, const StateSnapshot& snapshot) {
    if (std::any_of(state.statesForLaterRuns.begin(), state.statesForLaterRuns.end(),
                    [&](const StateForLaterRun& later) { return later.nodeId == snapshot.nodeId; }))
        return;
    uint64_t& set = state.setsOfNode[snapshot.nodeId];
    if (set == 0) set = ++state.setsNumbered;
    state.statesForLaterRuns.push_back({snapshot.nodeId, set, snapshot.pluginRef, snapshot.blob});
}

// The old children stop counting as playing, and the new ones are given the
// states their nodes carried, in one step: a state read between the two
// would find neither. A node whose new run a later rack starts keeps its
// state for that run.
void handOverStates(EngineServer& server, ChannelRebuild& state, int32_t channel, const Preparation& p) {
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    stampRetiredLinksHeld(server, channel, p);
    for (const StateSnapshot& snapshot : p.snapshots) {
        const WorkerProcessLink* now = server.pluginHost.linkOfNode(snapshot.nodeId);
        if (now && now != snapshot.link)
            server.pluginHost.holdPluginState(snapshot.nodeId, snapshot.blob.data(), snapshot.blob.size());
        else if (const std::string* plugin = deferredPluginOf(p, snapshot.nodeId);
                 !now && plugin && *plugin == snapshot.pluginRef)
            keepStateForLaterRun(state, snapshot);
    }
}

void installRack(RackInMaking& c, ChannelRebuild& state, const Preparation& p) {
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
    handOverStates(c.server, state, c.channel, p);
    for (uint32_t id : c.editorIds) c.engine.setPluginEditorVisible(ch, id, true);
}

RackInMaking rackFor(EngineServer& server, int32_t channel, Preparation& p, std::unique_lock<std::mutex>& rackLock) {
    AudioEngine& engine = *server.engine;
    const uint32_t ch = uint32_t(channel);
    RackInMaking c{server, engine, channel, server.workerProgramPath(), 0, 0, {}, {}, {}, {}, {}, p.startedHere,
                   &rackLock, p.deferred};
    c.block = uint32_t(pluginBlockFrames(int32_t(engine.channelBlockFrames(ch))));
    const uint32_t counted = engine.channelPluginChannels(ch);
    c.channels = counted < 1 ? 2 : counted;
    return c;
}

// One plan of the rack, made ready: false when it must be planned again. A
// plan the engine stopped before its children were adopted installs nothing.
bool makePlanReady(EngineServer& server, int32_t channel, Preparation& p, std::unique_lock<std::mutex>& rackLock) {
    ChannelRebuild& state = server.rebuilds.of(channel);
    AudioEngine& engine = *server.engine;
    const uint32_t ch = uint32_t(channel);
    p.through = state.posted.load(std::memory_order_acquire);
    state.firstUnheldArrival.store(INT64_MAX, std::memory_order_release);
    const std::vector<std::vector<RunMember>> candidates = engine.candidateRuns(ch);
    forgetStaleParts(state, candidates);
    const RunPlan plan = planOf(state, candidates);
    state.planning = plan;
    // A channel with nothing hosted and nothing to host has no rack to make.
    if (plan.empty() && engine.rackIsEmpty(ch) && engine.runsEmpty(ch) && !hostsRunOn(server, channel)) {
        stampRetiredLinks(server, channel, p);
        return true;
    }
    RackInMaking c = rackFor(server, channel, p, rackLock);
    if (!hostPlan(c, plan, p)) return true;
    const std::vector<RunChange> newRuns = newRunsOf(c, state);
    const Wait wait = makeNodesAndSettle(c, state, newRuns, p, rackLock);
    dropStoppedLinks(c);
    if (wait == Wait::chainChanged) return false;
    if (wait == Wait::pastLimit && !p.partedAtLimit)
        printErrLine("[EngineServer] ch" + std::to_string(channel) +
                     ": a rebuilt run did not settle in time; swapping anyway");
    // Runs parted after the limit play once they load: no rack waits for them.
    if (wait != Wait::ended && !p.partedAtLimit && partFailedRuns(c, state, newRuns, wait == Wait::pastLimit)) {
        p.partedAtLimit = wait == Wait::pastLimit;
        return false;
    }
    installRack(c, state, p);
    return true;
}

void forgetInstalledEdits(ChannelRebuild& state) {
    while (!state.waiting.empty() && state.waiting.front().edit <= state.installedThrough) state.waiting.pop_front();
}

// Under the rack lock: the limit that answers every edit posted so far, all
// of which the next plan holds, within its bound from its arrival. Edits are
// posted in the order they took the rack lock, not the order they arrived.
int64_t answerLimit(ChannelRebuild& state) {
    forgetInstalledEdits(state);
    int64_t limit = INT64_MAX;
    for (const WaitingEdit& edit : state.waiting)
        limit = std::min(limit, edit.arrived + qpcTicksOfMs(kSetAnsweredWithinMs - kRackLimitMarginMs));
    return limit;
}

// The links this rack started and let go before it failed never reached the
// mix thread; the runs it started and still holds are matched by the next
// rack like any other.
void releaseStartedLinks(EngineServer& server, const Preparation& p) {
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    server.pluginHost.releaseUnreached(p.startedHere);
}

// Once a rack is installed: the states sets asked for while their runs were
// left to start, for the runs it started.
void holdStatesForStartedRuns(EngineServer& server, ChannelRebuild& state) {
    if (state.statesForLaterRuns.empty()) return;
    std::lock_guard<std::mutex> hostLock(server.pluginHostMutex);
    PluginHost& host = server.pluginHost;
    std::erase_if(state.statesForLaterRuns, [&](const StateForLaterRun& later) {
        const auto set = state.setsOfNode.find(later.nodeId);
        if (set == state.setsOfNode.end() || set->second != later.set) return true;
        if (!host.linkOfNode(later.nodeId) || !host.nodePluginPathIs(later.nodeId, later.pluginRef)) return false;
        host.holdPluginState(later.nodeId, later.bytes.data(), later.bytes.size());
        return true;
    });
}

void rackDone(ChannelRebuild& state, uint64_t through, const std::vector<RunChange>& deferred) {
    state.leftToStart.clear();
    for (const RunChange& run : deferred)
        for (const auto& node : run.nodes)
            if (node.nodeType == kPluginNodeType) state.leftToStart.push_back({node.nodeId, node.pluginRef});
    state.installedThrough = through;
    forgetInstalledEdits(state);
    state.preparing = false;
    state.rackInstalled.notify_all();
}

}  // namespace

std::string EngineServer::workerProgramPath() const {
    return pluginWorkerProgram.empty() ? engineExePath() : pluginWorkerProgram;
}

bool rackInMakingHoldsChain(EngineServer& server, int32_t channel) {
    const ChannelRebuild& state = server.rebuilds.of(channel);
    const RunPlan plan = planOf(state, server.engine->candidateRuns(uint32_t(channel)));
    return std::equal(plan.begin(), plan.end(), state.planning.begin(), state.planning.end(),
                      [](const auto& a, const auto& b) {
                          return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameRunNode);
                      });
}

void makeChannelRackReady(EngineServer& server, int32_t channel, std::unique_lock<std::mutex>& rackLock) {
    ChannelRebuild& state = server.rebuilds.of(channel);
    state.preparing = true;
    Preparation p;
    p.through = state.posted.load(std::memory_order_acquire);
    // One limit for the whole rack, however often it is planned again: the
    // settle limit from now, or sooner for the edits each plan holds.
    p.limit = qpcNow() + qpcTicksOfMs(kSettleLimitMs);
    try {
        do {
            if (server.rebuilds.beforePlan) server.rebuilds.beforePlan(channel);
            p.limit = std::min(p.limit, answerLimit(state));
            p.deferred.clear();
        } while (!makePlanReady(server, channel, p, rackLock));
    } catch (...) {
        if (!rackLock.owns_lock()) rackLock.lock();
        releaseStartedLinks(server, p);
        rackDone(state, p.through, {});
        throw;
    }
    holdStatesForStartedRuns(server, state);
    rackDone(state, p.through, p.deferred);
}
