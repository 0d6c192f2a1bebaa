/*
 * Moves child-process links one way through two lists: `runs` for those serving nodes, `retired`
 * for those on their way out. A launched link is adopted into `runs`, stopRun retires it
 * unstamped, setRetireTick stamps it, and takeFreeableLinks hands it out from two ticks later. A
 * launched child that no run takes goes straight to `retired` and needs no stamp. rebuildRuns
 * compares a channel's runs with a plan, launches what is lacking, and adoptRuns then reorders,
 * stops and adopts, in that order. A pin holds a retired link back whatever its stamp.
 */
#include "engine/plugins/plugin_host.h"

#include <algorithm>
#include <string>

#include "engine/base/console_line.h"
#include "engine/plugins/link_teardown.h"
#include "platform/win/clock.h"

bool sameRunNode(const vocari::SegmentNodeDesc& a, const vocari::SegmentNodeDesc& b) {
    return a.nodeId == b.nodeId && a.nodeType == b.nodeType && a.pluginRef == b.pluginRef;
}

namespace {

// Position counts: nodes 1, 2 and nodes 2, 1 are not the same run here, and reorderedRun handles
// that case.
bool sameRun(const std::vector<vocari::SegmentNodeDesc>& a, const std::vector<vocari::SegmentNodeDesc>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameRunNode(a[i], b[i])) return false;
    return true;
}

// The same nodes in another order: each of the run's nodes takes the first
// equal description of the entry that no earlier node took.
bool reorderedRun(const std::vector<vocari::SegmentNodeDesc>& run, const std::vector<vocari::SegmentNodeDesc>& entry) {
    if (run.empty() || run.size() != entry.size()) return false;
    // Marks entry nodes already taken, so that duplicates must match one for one and not all
    // against the same description.
    std::vector<bool> used(entry.size(), false);
    bool moved = false;
    for (size_t i = 0; i < run.size(); ++i) {
        size_t k = 0;
        while (k < entry.size() && (used[k] || !sameRunNode(run[i], entry[k]))) ++k;
        if (k == entry.size()) return false;
        used[k] = true;
        moved = moved || run[i].nodeId != entry[i].nodeId;
    }
    // False when each position holds the same id, so an unchanged run does not count as reordered.
    // Run 1, 2, 3 against entry 2, 1, 3 gives true.
    return moved;
}

}  // namespace

PluginHost::~PluginHost() { endEveryChild(); }

void PluginHost::endEveryChild() {
    // The links are moved out of both lists first, so that one call ends them all within a single
    // shared grace instead of one wait per child.
    std::vector<std::unique_ptr<WorkerProcessLink>> links;
    for (PluginRun& run : runs) links.push_back(std::move(run.link));
    for (RetiredLink& entry : retired) links.push_back(std::move(entry.link));
    runs.clear();
    retired.clear();
    endLinksTogether(links, kEndGraceMs);
}

PluginRun* PluginHost::runHolding(uint32_t nodeId) {
    for (PluginRun& run : runs)
        if (nodeIndex(run, nodeId) >= 0) return &run;
    return nullptr;
}

const PluginRun* PluginHost::runHolding(uint32_t nodeId) const {
    return const_cast<PluginHost*>(this)->runHolding(nodeId);
}

int PluginHost::nodeIndex(const PluginRun& run, uint32_t nodeId) {
    for (size_t i = 0; i < run.nodes.size(); ++i)
        if (run.nodes[i].nodeId == nodeId) return int(i);
    return -1;
}

PluginRun& PluginHost::appendRun(std::vector<vocari::SegmentNodeDesc> nodes, std::unique_ptr<WorkerProcessLink> link,
                                 uint32_t channel) {
    // Hands the link the address of the host's own flag, so one store in giveUpOrders, made
    // without the mutex, is seen through each adopted link.
    link->giveUpOrdersWhen(&ordersGivenUp);
    PluginRun run;
    // Both per-node lists are sized before `nodes` is moved from, and stay index for index with
    // run.nodes from here on.
    run.heldStates.resize(nodes.size());
    run.prepareStates.resize(nodes.size());
    run.nodes = std::move(nodes);
    run.link = std::move(link);
    run.channel = int32_t(channel);
    runs.push_back(std::move(run));
    // The reference holds only until `runs` next grows or loses an element; callers take the link
    // pointer from it at once, which stays good because the link itself does not move.
    return runs.back();
}

WorkerProcessLink* PluginHost::startPlugin(uint32_t nodeId, const std::string& exePath, const std::string& pluginRef,
                                           uint32_t block, uint32_t channels, uint32_t sampleRate, uint64_t,
                                           uint32_t channel) {
    // The node's old single-plugin run is retired before the launch, so a failed launch leaves the
    // node without that run.
    stopRun(nodeId, false, true);
    auto link = std::make_unique<WorkerProcessLink>();
    if (!link->launchPlugin(exePath, pluginRef, block, channels, sampleRate)) return nullptr;
    return adoptPlugin(nodeId, pluginRef, std::move(link), channel);
}

WorkerProcessLink* PluginHost::adoptPlugin(uint32_t nodeId, const std::string& pluginRef,
                                           std::unique_ptr<WorkerProcessLink> link, uint32_t channel) {
    // Does nothing when startPlugin has just done it, but is needed for callers that launched the
    // child themselves. It comes before the null check, so a null link still ends the old run.
    stopRun(nodeId, false, true);
    if (!link) return nullptr;
    vocari::SegmentNodeDesc desc;
    desc.nodeId = nodeId;
    desc.nodeType = 41;
    desc.pluginRef = pluginRef;
    return appendRun({desc}, std::move(link), channel).link.get();
}

// Only segment runs refuse. A single-plugin run over one of the nodes does not block, since
// adoptSegment retires it.
bool PluginHost::segmentHostsAny(const std::vector<vocari::SegmentNodeDesc>& nodes) const {
    for (const auto& node : nodes)
        for (const PluginRun& run : runs)
            if (run.isSegment() && !run.nodes.empty() && nodeIndex(run, node.nodeId) >= 0) {
                printErrLine("[PluginHost] refusing a run over node " + std::to_string(node.nodeId) +
                             ": another run already hosts it");
                return true;
            }
    return false;
}

WorkerProcessLink* PluginHost::startSegment(const std::string& exePath,
                                            const std::vector<vocari::SegmentNodeDesc>& nodes, uint32_t block,
                                            uint32_t channels, uint32_t sampleRate, uint64_t, uint32_t channel) {
    // Checked before launching, so that no child is started for a run that would be turned away.
    if (nodes.empty() || nodes.size() > kLinkMaxNodes || segmentHostsAny(nodes)) return nullptr;
    auto link = std::make_unique<WorkerProcessLink>();
    if (!link->launchSegment(exePath, nodes, block, channels, sampleRate)) return nullptr;
    return adoptSegment(nodes, std::move(link), channel);
}

WorkerProcessLink* PluginHost::adoptSegment(const std::vector<vocari::SegmentNodeDesc>& nodes,
                                            std::unique_ptr<WorkerProcessLink> link, uint32_t channel) {
    if (!link) return nullptr;
    // Another channel's driver may have taken a node in while this child launched.
    if (segmentHostsAny(nodes)) {
        releaseLaunched(std::move(link), nodes, channel);
        return nullptr;
    }
    // After the check above, whatever still holds these nodes is not a segment run, so no force is
    // needed. The children are not asked to stop, as the installed rack may still be playing them.
    for (const auto& node : nodes) stopRun(node.nodeId, false, false);
    return appendRun(nodes, std::move(link), channel).link.get();
}

void PluginHost::releaseLaunched(std::unique_ptr<WorkerProcessLink> link,
                                 const std::vector<vocari::SegmentNodeDesc>& nodes, uint32_t channel) {
    // Calls through the link unchecked, so callers must pass one that is not null. Being marked
    // unreached, the entry can be freed while still unstamped.
    link->requestStop();
    retired.push_back({std::move(link), RetiredLink::kUnstamped, int32_t(channel), true, nodeIdsOf(nodes)});
}

// Retires the first run that holds the node; no such run is not an error. Without `force` a
// segment run is left alone, because stopping it would take its other nodes along. Without
// `requestStop` the child goes on running until its link is ended.
void PluginHost::stopRun(uint32_t nodeId, bool force, bool requestStop) {
    auto it = std::find_if(runs.begin(), runs.end(), [&](const PluginRun& run) { return nodeIndex(run, nodeId) >= 0; });
    if (it == runs.end()) return;
    if (!force && it->isSegment()) return;
    if (requestStop && it->link) it->link->requestStop();
    retired.push_back({std::move(it->link), RetiredLink::kUnstamped, it->channel, false, nodeIdsOf(it->nodes)});
    // Erasing shifts the later runs down, so indices, references and pointers into `runs` must not
    // be kept across a call.
    runs.erase(it);
}

void PluginHost::setRetireTick(uint64_t tick, int32_t channel) {
    // Links stamped earlier keep their tick, so repeated calls do not put off their release.
    for (RetiredLink& entry : retired)
        if (entry.retireTick == RetiredLink::kUnstamped && entry.channel == channel) entry.retireTick = tick;
}

void PluginHost::releaseUnreached(const std::vector<const WorkerProcessLink*>& links) {
    for (RetiredLink& entry : retired) {
        // Passing over entries already unreached keeps a child from being asked twice, and a
        // stamped entry was in a rack that did play, so it waits out its ticks.
        if (entry.unreached || entry.retireTick != RetiredLink::kUnstamped) continue;
        if (std::find(links.begin(), links.end(), entry.link.get()) == links.end()) continue;
        entry.link->requestStop();
        entry.unreached = true;
    }
}

void PluginHost::unpin(WorkerProcessLink* link) {
    const auto it = std::find(pinned.begin(), pinned.end(), link);
    // Removes one entry, not all equal ones: a link pinned by two reads stays pinned until both
    // have let go.
    if (it != pinned.end()) pinned.erase(it);
}

std::vector<std::unique_ptr<WorkerProcessLink>> PluginHost::takeFreeableLinks(uint64_t tick) {
    std::vector<std::unique_ptr<WorkerProcessLink>> freed;
    // The predicate answers true for entries to keep, which gather at the front; the rest form the
    // tail that is handed out.
    auto kept = std::stable_partition(retired.begin(), retired.end(), [&](const RetiredLink& entry) {
        const bool isPinned = std::find(pinned.begin(), pinned.end(), entry.link.get()) != pinned.end();
        // Tested before `unreached`, so that even a child asked to leave is not freed while
        // another thread is using its link.
        if (isPinned) return true;
        if (entry.unreached) return false;
        // A link stamped at tick 10 is kept at 11 and handed out at 12. The unstamped test must
        // come first: kUnstamped is the largest 64-bit value, and adding 2 would wrap it round to
        // 1.
        return entry.retireTick == RetiredLink::kUnstamped || entry.retireTick + 2 > tick;
    });
    for (auto it = kept; it != retired.end(); ++it) freed.push_back(std::move(it->link));
    retired.erase(kept, retired.end());
    return freed;
}

// Waits for the children, so it blocks the caller; takeFreeableLinks is the half that does not.
void PluginHost::retireLinks(uint64_t tick) {
    std::vector<std::unique_ptr<WorkerProcessLink>> freed = takeFreeableLinks(tick);
    endLinksTogether(freed, WorkerProcessLink::kStopWaitMs);
}

WorkerProcessLink* PluginHost::playingRetiredLink(uint32_t nodeId) const {
    for (const RetiredLink& entry : retired) {
        // An unstamped entry means the channel's rack has not yet moved on, so this child is still
        // the one being heard. Stamped and unreached ones are not.
        if (entry.unreached || entry.retireTick != RetiredLink::kUnstamped || !entry.link) continue;
        if (std::find(entry.nodeIds.begin(), entry.nodeIds.end(), nodeId) == entry.nodeIds.end()) continue;
        // A child still loading or already gone cannot answer for the node, so the search goes on
        // to later entries.
        if (entry.link->isLoaded() && !entry.link->childHasExited()) return entry.link.get();
    }
    return nullptr;
}

WorkerProcessLink* PluginHost::linkOfNode(uint32_t nodeId) const {
    const PluginRun* run = runHolding(nodeId);
    return run ? run->link.get() : nullptr;
}

// Leaves `channel` untouched when it returns false.
bool PluginHost::nodeRunChannel(uint32_t nodeId, int32_t& channel) const {
    const PluginRun* run = runHolding(nodeId);
    if (!run) return false;
    channel = run->channel;
    return true;
}

bool PluginHost::nodePluginPathIs(uint32_t nodeId, const std::string& reference) const {
    const PluginRun* run = runHolding(nodeId);
    return run && run->nodes[size_t(nodeIndex(*run, nodeId))].pluginRef == reference;
}

bool PluginHost::anyLoadUnpreparedPending() const {
    // Runs with a negative channel, the default for a run given none, are left out.
    for (const PluginRun& run : runs)
        if (run.channel >= 0 && run.link && run.link->loadUnpreparedPending()) return true;
    return false;
}

void PluginHost::collectStalledNodes(std::vector<uint32_t>& out, uint32_t checks) {
    out.clear();
    for (PluginRun& run : runs)
        if (run.link && run.link->checkStalled(checks))
            for (const auto& node : run.nodes) out.push_back(node.nodeId);
}

// False only if the channel's segment runs and the plan's entries pair off one to one, in the same
// node order. A reordered run therefore counts as a difference, while single-plugin runs are
// ignored.
bool PluginHost::runsDiffer(uint32_t channel, const RunPlan& plan) const {
    std::vector<bool> matched(plan.size(), false);
    for (const PluginRun& run : runs) {
        if (run.channel != int32_t(channel) || !run.isSegment()) continue;
        if (plan.empty()) return true;
        size_t k = 0;
        while (k < plan.size() && (matched[k] || !sameRun(plan[k], run.nodes))) ++k;
        if (k == plan.size()) return true;
        matched[k] = true;
    }
    // An entry left over has no run yet: with the plan 1, 2 and 3 as two entries and just the run
    // 1, 2 present, the second stays unmatched and the answer is true.
    return !std::all_of(matched.begin(), matched.end(), [](bool m) { return m; });
}

void PluginHost::reorderRun(PluginRun& run, const std::vector<vocari::SegmentNodeDesc>& desired) {
    if (desired.size() != run.nodes.size()) return;
    // For each wanted position, the node's present index. Nodes 1, 2, 3 wanted as 3, 1, 2 give 2,
    // 0, 1. Nothing is changed until this is complete, so a missing node leaves the run as it was.
    std::vector<size_t> from;
    for (const auto& want : desired) {
        const int i = nodeIndex(run, want.nodeId);
        if (i < 0) return;
        from.push_back(size_t(i));
    }
    std::vector<vocari::SegmentNodeDesc> nodes;
    std::vector<HeldPluginState> held;
    std::vector<NodePrepareState> prepare;
    for (size_t i : from) {
        // Taken from the run and not from `desired`, so the run keeps its own descriptions; all
        // three lists follow the same indices, so each node's held state and prepare record move
        // with it.
        nodes.push_back(run.nodes[i]);
        held.push_back(std::move(run.heldStates[i]));
        prepare.push_back(run.prepareStates[i]);
    }
    run.nodes = std::move(nodes);
    run.heldStates = std::move(held);
    run.prepareStates = std::move(prepare);
}

// Pairs each segment run of the channel with at most one plan entry, trying the exact order first
// and then another order. Changes nothing; the run indices it returns hold only while `runs` is
// unchanged.
PluginHost::RunMatching PluginHost::matchRuns(uint32_t channel, const RunPlan& plan) const {
    RunMatching m;
    m.matched.assign(plan.size(), false);
    for (size_t r = 0; r < runs.size(); ++r) {
        const PluginRun& run = runs[r];
        if (run.channel != int32_t(channel) || !run.isSegment()) continue;
        size_t k = 0;
        while (k < plan.size() && (m.matched[k] || !sameRun(plan[k], run.nodes))) ++k;
        if (k < plan.size()) {
            m.matched[k] = true;
            continue;
        }
        k = 0;
        while (k < plan.size() && (m.matched[k] || !reorderedRun(run.nodes, plan[k]))) ++k;
        if (k < plan.size()) {
            m.matched[k] = true;
            m.reorders.emplace_back(r, k);
            continue;
        }
        // No free entry has this run's nodes in whatever order, so adoptRuns will stop it.
        m.unmatchedRuns.push_back(r);
    }
    return m;
}

std::vector<size_t> PluginHost::entriesToStart(uint32_t channel, const RunPlan& plan) const {
    const RunMatching m = matchRuns(channel, plan);
    std::vector<size_t> entries;
    for (size_t k = 0; k < plan.size(); ++k)
        if (!m.matched[k]) entries.push_back(k);
    return entries;
}

int PluginHost::adoptRuns(uint32_t channel, const RunPlan& plan,
                          std::vector<std::unique_ptr<WorkerProcessLink>>& launched, std::vector<RunChange>* started,
                          std::vector<RunChange>* stopped, std::vector<RunChange>* reordered) {
    // Matched afresh, as runs may have changed while the children were launching with the mutex
    // let go.
    const RunMatching m = matchRuns(channel, plan);
    // Done before any stop, since stopRun erases from `runs` and would make these indices point at
    // other runs.
    for (const auto& [r, k] : m.reorders) {
        reorderRun(runs[r], plan[k]);
        if (reordered) reordered->push_back({runs[r].nodes, runs[r].link.get()});
    }
    // Ids are gathered first for the same reason: stopping by index inside the loop would shift
    // the indices still to come.
    std::vector<uint32_t> toStop;
    for (size_t r : m.unmatchedRuns) {
        toStop.push_back(runs[r].nodes.empty() ? 0 : runs[r].nodes.front().nodeId);
        if (stopped) stopped->push_back({runs[r].nodes, nullptr});
    }
    // Forced, because these are segment runs. It must precede the adoptions: if run 1, 2 is to
    // become 1 and 2 apart, adoptSegment would refuse both while the old run still held them.
    for (uint32_t id : toStop) stopRun(id, true, false);
    int count = 0;
    for (size_t k = 0; k < plan.size() && k < launched.size(); ++k) {
        if (!launched[k]) continue;
        if (m.matched[k]) {
            // The entry gained a run in the meantime, so the surplus child is sent away instead of
            // hosting the nodes twice.
            releaseLaunched(std::move(launched[k]), plan[k], channel);
            continue;
        }
        if (WorkerProcessLink* link = adoptSegment(plan[k], std::move(launched[k]), channel)) {
            ++count;
            if (started) started->push_back({plan[k], link});
        }
    }
    // Counts children adopted; reorders, stops and refused children are not included.
    return count;
}

int PluginHost::rebuildRuns(const std::string& exePath, uint32_t channel, const RunPlan& plan, uint32_t block,
                            uint32_t channels, uint32_t sampleRate, uint64_t, std::vector<RunChange>* started,
                            std::vector<RunChange>* stopped, std::vector<RunChange>* reordered, int64_t startBy,
                            std::vector<RunChange>* deferred) {
    // One slot per plan entry. A slot left null, because its entry is matched, deferred, refused
    // or failed to launch, adopts nothing in adoptRuns.
    std::vector<std::unique_ptr<WorkerProcessLink>> launched(plan.size());
    bool tried = false;
    for (size_t k : entriesToStart(channel, plan)) {
        // One start is made however late the call, so that every call moves on.
        if (tried && qpcNow() > startBy) {
            if (deferred) deferred->push_back({plan[k], nullptr});
            continue;
        }
        tried = true;
        if (plan[k].empty() || plan[k].size() > kLinkMaxNodes) continue;
        launched[k] = std::make_unique<WorkerProcessLink>();
        // Resetting the slot keeps adoptRuns from adopting a link with no running child behind it.
        if (!launched[k]->launchSegment(exePath, plan[k], block, channels, sampleRate)) launched[k].reset();
    }
    return adoptRuns(channel, plan, launched, started, stopped, reordered);
}
