#pragma once
// The engine server's manager of hosted runs: each run is one child process
// behind one worker link, hosting one plugin node or a stretch of a chain.
// It starts and stops runs, retires their links by engine tick so the mix
// thread never meets a freed link, matches runs against a channel's plan,
// carries plugin states, prints latency and window reports, and re-prepares
// runs at new sizes. It locks nothing: every caller holds the server's
// plugin host mutex. Nothing it does under that mutex waits for a child:
// children are launched, asked for states and re-prepared with the mutex let
// go, the links asked meanwhile pinned so that no retirement frees them.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/plugins/segment_descs.h"
#include "engine/plugins/worker_process_link.h"

struct HeldPluginState {
    std::vector<uint8_t> blob;  // empty: nothing held
    int64_t deadline = 0;       // steady clock, ns
    uint8_t sent = 0;
};

struct NodePrepareState {
    uint64_t lastDigest = 0;
    uint8_t unprepared = 0;
    uint64_t unpreparedDigest = 0;
    uint32_t outcomeSequence = 0;
    uint8_t checkPending = 0;
    uint64_t checkDigest = 0;
    uint32_t checkSequence = 0;
};

struct PluginRun {
    std::vector<vocari::SegmentNodeDesc> nodes;  // processing order
    std::unique_ptr<WorkerProcessLink> link;
    int32_t channel = -1;
    std::vector<HeldPluginState> heldStates;        // one per node
    uint8_t latencyReported = 0;
    std::vector<NodePrepareState> prepareStates;    // one per node
    std::vector<uint32_t> unpreparedIds;
    int64_t retryDeadline = 0;
    int64_t retryBackoffMs = 0;
    uint8_t retryNow = 0;
    uint8_t prepareInFlight = 0;

    bool isSegment() const { return link && link->hasSegmentArea(); }
};

struct RetiredLink {
    static constexpr uint64_t kUnstamped = ~uint64_t{0};
    std::unique_ptr<WorkerProcessLink> link;
    uint64_t retireTick = kUnstamped;
    int32_t channel = -1;  // of the run it served
    // Never handed to the mix thread: asked to leave and freed with no tick to wait for.
    bool unreached = false;
    std::vector<uint32_t> nodeIds;  // of the run it served
};

struct RunChange {
    std::vector<vocari::SegmentNodeDesc> nodes;
    WorkerProcessLink* link = nullptr;  // null for a stopped run
};

// One read of a node's plugin state: planned under the host mutex, made with
// it let go, and finished under it again. The link asked stays pinned from
// the plan to the finish.
struct PluginStateRead {
    uint32_t nodeId = 0;
    WorkerProcessLink* link = nullptr;  // null when the host answered from what it held
    bool owed = false;                  // counted on the link until made or finished
    bool ok = false;
    std::vector<uint8_t> bytes;
    uint32_t sequence = 0;
};

using RunPlan = std::vector<std::vector<vocari::SegmentNodeDesc>>;
// Gives the block and channel count wanted for a channel.
using ChannelFormatFunction = std::function<void(int channel, int& block, int& channels)>;

// Equal for run matching: id, type and plugin reference; the flags are not compared.
bool sameRunNode(const vocari::SegmentNodeDesc& a, const vocari::SegmentNodeDesc& b);
std::string formatWindowReport(uint32_t nodeId, const std::string& label, const WindowReport& report);

class PluginHost {
public:
    // How long children share to leave on their own when the host ends with
    // the engine; whatever still runs then is terminated.
    static constexpr DWORD kEndGraceMs = 250;

    PluginHost() = default;
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Ends every child, running or retired, together; the host is empty
    // afterwards. Only once no real-time thread can reach a link, and no
    // thread holds a pin.
    void endEveryChild();
    // The engine stops: every order waiting for a child returns unanswered
    // at once, and none waits from now on. Needs no mutex.
    void giveUpOrders() { ordersGivenUp.store(true, std::memory_order_release); }

    // ---- runs ----
    // A start frees no retired link: ending a child may take its whole
    // grace, and the reconcile thread does that with no lock held. A start
    // waits for the child's launch: callers that hold a lock others take
    // launch with it let go and adopt the link after.
    WorkerProcessLink* startPlugin(uint32_t nodeId, const std::string& exePath, const std::string& pluginRef,
                                   uint32_t block, uint32_t channels, uint32_t sampleRate, uint64_t tick,
                                   uint32_t channel);
    WorkerProcessLink* startSegment(const std::string& exePath, const std::vector<vocari::SegmentNodeDesc>& nodes,
                                    uint32_t block, uint32_t channels, uint32_t sampleRate, uint64_t tick,
                                    uint32_t channel);
    // A child launched for one plugin, or for a run, with no lock held, taken
    // in as a run. A run over a node another run hosts is not taken: its
    // child is asked to leave and freed as unreached, and the answer is null.
    // The plugin's node leaves any run of its own it had, launched or not.
    WorkerProcessLink* adoptPlugin(uint32_t nodeId, const std::string& pluginRef,
                                   std::unique_ptr<WorkerProcessLink> link, uint32_t channel);
    WorkerProcessLink* adoptSegment(const std::vector<vocari::SegmentNodeDesc>& nodes,
                                    std::unique_ptr<WorkerProcessLink> link, uint32_t channel);
    // A launched child no run takes: asked to leave, and freed at the next take.
    void releaseLaunched(std::unique_ptr<WorkerProcessLink> link, const std::vector<vocari::SegmentNodeDesc>& nodes,
                         uint32_t channel);
    void stopRun(uint32_t nodeId, bool force, bool requestStop);
    void stopRunSoft(uint32_t nodeId) { stopRun(nodeId, false, true); }
    void stopRunForced(uint32_t nodeId) { stopRun(nodeId, true, false); }
    // Stamps the unstamped links retired from the channel's runs: called once
    // the channel's rack in the engine no longer reaches any of them, so that
    // a wait on one channel never keeps another channel's children.
    void setRetireTick(uint64_t tick, int32_t channel);
    // The retired links among `links` (started for a rack that never
    // reached the mix thread) are asked to leave and freed at the next take.
    void releaseUnreached(const std::vector<const WorkerProcessLink*>& links);
    // Hands out the retired links no real-time thread can reach any more,
    // for the caller to end with no lock held: a child may take its whole
    // grace to leave, which no request may wait for.
    std::vector<std::unique_ptr<WorkerProcessLink>> takeFreeableLinks(uint64_t tick);
    // Ends the freeable links at once; only for callers that hold no lock
    // another thread waits for.
    void retireLinks(uint64_t tick);

    WorkerProcessLink* linkOfNode(uint32_t nodeId) const;
    bool nodeRunChannel(uint32_t nodeId, int32_t& channel) const;
    bool nodePluginPathIs(uint32_t nodeId, const std::string& reference) const;
    bool anyLoadUnpreparedPending() const;
    void collectStalledNodes(std::vector<uint32_t>& out, uint32_t checks);
    bool runsDiffer(uint32_t channel, const RunPlan& plan) const;
    void reorderRun(PluginRun& run, const std::vector<vocari::SegmentNodeDesc>& desired);
    // The plan's runs that no run of the channel hosts, as they are or
    // reordered: those a rebuild launches children for.
    std::vector<size_t> entriesToStart(uint32_t channel, const RunPlan& plan) const;
    // The channel's runs brought in line with the plan: matching runs kept,
    // reordered ones reordered in place, the others stopped, and the children
    // launched for the plan's entries (by entry; null where none) adopted.
    int adoptRuns(uint32_t channel, const RunPlan& plan, std::vector<std::unique_ptr<WorkerProcessLink>>& launched,
                  std::vector<RunChange>* started, std::vector<RunChange>* stopped, std::vector<RunChange>* reordered);
    // entriesToStart, their launches and adoptRuns at once, holding whatever
    // the caller holds. Past `startBy` (the performance counter) a call
    // starts one run more at most and leaves the rest of the plan's new runs
    // in `deferred`, for a later call: starting children takes time that a
    // rack's limit counts.
    int rebuildRuns(const std::string& exePath, uint32_t channel, const RunPlan& plan, uint32_t block,
                    uint32_t channels, uint32_t sampleRate, uint64_t tick, std::vector<RunChange>* started,
                    std::vector<RunChange>* stopped, std::vector<RunChange>* reordered,
                    int64_t startBy = INT64_MAX, std::vector<RunChange>* deferred = nullptr);

    // ---- pins: links asked with the mutex let go ----
    void pin(WorkerProcessLink* link) { pinned.push_back(link); }
    void unpin(WorkerProcessLink* link);

    // ---- state, latency and window reports ----
    // A node's state as it plays: from the child of a retired run the
    // installed rack still plays, else the state held for its new child,
    // else from its run's child once loaded. False when none is to be had.
    bool beginStateRead(uint32_t nodeId, PluginStateRead& read);
    // The state a node carries into another run, if its run plays `pluginRef`:
    // the state held for it, else its child's.
    bool beginCarriedStateRead(uint32_t nodeId, const std::string& pluginRef, PluginStateRead& read);
    // With no lock held: asks the read's child, if any, by `due`.
    static void makeStateRead(PluginStateRead& read, WorkerProcessLink::Deadline due);
    void finishStateRead(PluginStateRead& read);
    void holdPluginState(uint32_t nodeId, const uint8_t* bytes, uint64_t size);
    bool runHasPendingState(const std::vector<uint32_t>& nodeIds) const;
    void reportLatency();
    void collectWindowReports(std::vector<std::string>& out);
    // Read without the mutex by the level thread.
    uint64_t pendingStates() const { return pendingStateCount.load(std::memory_order_relaxed); }

    // ---- re-prepare ----
    int reprepareAll(const ChannelFormatFunction& format, uint32_t* waiting, std::unique_lock<std::mutex>* lock,
                     int64_t now);
    void applyPrepareOutcome(PluginRun& run, const std::vector<uint32_t>& ids, const std::vector<uint64_t>& digests,
                             uint32_t prepareSequence);

    // Children launching with the mutex let go, counted by their launcher
    // from before they start until they are adopted or given up: whenever
    // the mutex is held, every child is in a run, retired, launching, or
    // handed out to be ended.
    void countLaunches(size_t count) { launching += count; }
    void uncountLaunches(size_t count) { launching -= std::min(count, launching); }
    size_t launchingCount() const { return launching; }

    const std::vector<PluginRun>& runList() const { return runs; }
    std::vector<PluginRun>& runList() { return runs; }
    bool hasRetired() const { return !retired.empty(); }
    size_t retiredCount() const { return retired.size(); }

private:
    PluginRun* runHolding(uint32_t nodeId);
    const PluginRun* runHolding(uint32_t nodeId) const;
    // The link of a retired run that held the node and still plays it: its
    // rack is installed until the rack of the node's new run follows.
    WorkerProcessLink* playingRetiredLink(uint32_t nodeId) const;
    static int nodeIndex(const PluginRun& run, uint32_t nodeId);
    PluginRun& appendRun(std::vector<vocari::SegmentNodeDesc> nodes, std::unique_ptr<WorkerProcessLink> link,
                         uint32_t channel);

    struct RunMatching {
        std::vector<bool> matched;                          // by plan entry
        std::vector<std::pair<size_t, size_t>> reorders;    // run, plan entry
        std::vector<size_t> unmatchedRuns;
    };
    RunMatching matchRuns(uint32_t channel, const RunPlan& plan) const;
    // A segment run hosts one of the nodes; the refusal says which.
    bool segmentHostsAny(const std::vector<vocari::SegmentNodeDesc>& nodes) const;
    void applyStateRead(PluginRun& run, const PluginStateRead& read);
    // A read's link pinned and the read counted as owed by its child, until
    // the read is made (answered or given up) or finished unmade.
    void pinForRead(WorkerProcessLink* link, PluginStateRead& read);
    static void settleOwedRead(PluginStateRead& read);

    std::vector<PluginRun> runs;
    std::vector<RetiredLink> retired;
    std::vector<WorkerProcessLink*> pinned;  // one entry per pin
    size_t launching = 0;
    std::atomic<uint64_t> pendingStateCount{0};
    std::atomic<bool> ordersGivenUp{false};
};
