#pragma once
// The engine's end of one hosting child: creates the link's objects, starts
// the child, trades audio blocks with it on the mix thread without ever
// waiting, carries prepare, state, parameter and editor orders to it, reads
// its reports back and tears it down. The plugin host owns one per run.
// State orders may come from several threads at once (a client's read, a
// rack's snapshot, the host delivering a held state): they take turns on the
// link, each within its own limit.
#include <atomic>
#include <cstdint>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/hosted/plugin_process_link.h"
#include "engine/plugins/child_console.h"
#include "engine/plugins/segment_descs.h"
#include "engine/plugins/worker_link_objects.h"

class WorkerProcessLink final : public PluginProcessLink {
public:
    static constexpr size_t kQueueSamples = 32768;
    static constexpr uint32_t kMaxStateBytes = 1048576;
    // How long a child asked to leave is given before it is ended.
    static constexpr DWORD kStopWaitMs = 2000;
    // How long an order waits for its child, its turn on the link included.
    // The limit runs on the performance counter, which a test can hold
    // still to keep an order waiting; the polls follow real time.
    static constexpr int64_t kOrderLimitMs = 3000;
    using Deadline = int64_t;  // performance counter
    static Deadline orderDeadline();

    WorkerProcessLink();
    ~WorkerProcessLink() override;
    WorkerProcessLink(const WorkerProcessLink&) = delete;
    WorkerProcessLink& operator=(const WorkerProcessLink&) = delete;

    // A second launch tears the first child down first; false leaves nothing behind.
    bool launchPlugin(const std::string& exePath, const std::string& pluginRef, uint32_t block, uint32_t channels,
                      uint32_t sampleRate);
    bool launchSegment(const std::string& exePath, const std::vector<vocari::SegmentNodeDesc>& nodes,
                       uint32_t block, uint32_t channels, uint32_t sampleRate);
    // Asks the child to leave, waits up to 2 s, then ends it; frees every object.
    void teardown();
    void requestStop();
    // For ending many children together (link_teardown.h): true once the
    // child has left (or there is none), waiting at most `milliseconds`.
    bool awaitChildExit(DWORD milliseconds) const;
    // Ends a child that still runs, without waiting for it.
    void terminateChild();
    // Once `*given` is true, every order waiting for the child returns at
    // once, unanswered, and no new one waits: the engine stops.
    void giveUpOrdersWhen(const std::atomic<bool>* given) { ordersGivenUp = given; }
    // True exactly once per stall of `checks` calls without the child waking.
    bool checkStalled(uint32_t checks);
    pid_t childPid() const;
    // How the child ended, once it has: its exit code (a crash gives the
    // exception's code); STILL_ACTIVE before. Kept for telemetry and tests,
    // to tell a child that left on its own from one that was ended.
    uint32_t childExitCode() const { return exitCode.load(std::memory_order_acquire); }
    // True once the child has ended, however: crashed, refused its load or left.
    bool childHasExited() const { return childExited.load(std::memory_order_acquire); }
    // The newest input sequence the child has answered.
    uint64_t childOutputSeq() const { return hasHeader() ? linkLoad(objects->header->outputSeq) : 0; }
    // The newest input sequence sent to the child (mix thread, or while it is held).
    uint64_t sentInputSeq() const { return nextInputSeq - 1; }

    // Mix thread only.
    void process(float* block, int frames, int channels) override;

    bool hasHeader() const override { return objects && objects->header; }
    bool hasSegmentArea() const override { return objects && objects->segment; }
    // A child that died cannot clear its own flag: an exited child is not loaded.
    bool isLoaded() const override;
    int latencySamples() const override;
    int reportedLatency() const override;
    bool loadTimedOut() const override;
    bool headerFlagA() const override { return editorRequested(); }
    bool headerFlagB() const override { return pluginHasEditor(); }
    void setHeaderFlag(bool visible) override { setEditorVisible(visible); }
    uint32_t headerWord(int offset) const override;
    int segmentTelemetry(NodeTelemetry* out, int capacity) override;
    uint64_t segmentShortDelayCount() const override;
    uint32_t segmentCount() const override;

    // Prepare orders (control threads; may wait up to 3 s).
    bool prepare(uint32_t newBlock, uint32_t newChannels);
    bool takeLoadUnprepared(std::vector<uint32_t>& ids);
    bool loadUnpreparedPending() const;
    uint32_t preparedBlock() const { return block.load(std::memory_order_relaxed); }
    uint32_t preparedChannels() const { return channels.load(std::memory_order_relaxed); }
    const std::vector<uint32_t>& unpreparedIds() const { return unprepared; }
    const std::vector<uint64_t>& unpreparedDigests() const { return unpreparedDigestList; }
    uint32_t unpreparedSequence() const { return unpreparedSeq; }

    // Editor.
    void setEditorVisible(bool visible);
    bool editorRequested() const;
    bool pluginHasEditor() const;
    void readWindowReports(std::vector<WindowReport>& out, uint32_t& lost);

    // State reads of this child planned and not yet answered or given up: a
    // thread waits, or is about to, for the child (PluginHost counts them).
    bool stateReadsOwed() const { return readsOwed.load(std::memory_order_acquire) != 0; }
    void oweStateRead() { readsOwed.fetch_add(1, std::memory_order_acq_rel); }
    void stateReadSettled() { readsOwed.fetch_sub(1, std::memory_order_acq_rel); }

    // Plugin state of a plugin child. A post finds the link busy with
    // another thread's order (false) rather than wait for it, and a status
    // asked meanwhile says the order is still on its way (1).
    bool postPluginState(const uint8_t* bytes, size_t size);
    int stateOrderStatus() const;
    bool fetchPluginState(std::vector<uint8_t>& out, uint32_t& prepareSeq, Deadline due = orderDeadline());

    // Segment runs.
    bool postSegmentParams(const NodeStateRecord* records, int count, const uint32_t* order, int orderCount) override;
    bool segmentParamsApplied() const override;
    uint32_t segmentEditorOpenMask() const override;
    bool postSegmentState(uint32_t nodeId, const uint8_t* bytes, size_t size);
    int segmentStateOrderStatus() const;
    bool fetchSegmentState(uint32_t nodeId, std::vector<uint8_t>& out, uint32_t& prepareSeq,
                           Deadline due = orderDeadline());

    // Counters beyond the nodes' shared ones.
    uint64_t refusedOutputs = 0;
    bool exitSeen = false;

private:
    bool launch(const std::string& exePath, const std::string& option, const std::vector<std::string>& arguments,
                uint32_t newBlock, uint32_t newChannels);
    bool startExitWatch();
    void resetAfterLaunch(uint32_t newBlock, uint32_t newChannels);
    uint64_t drainOutputs(uint32_t drainChannels);
    void appendToQueue(const float* from, size_t n, size_t& queued);
    bool serveBlock(float* block, size_t count);
    void discardQueued(uint64_t seq);
    void readUnpreparedList(uint32_t seq);
    bool childGone() const;
    // Polls every 5 ms until `due`; false when the child can no longer answer.
    template <typename Done>
    bool awaitChild(Done done, Deadline due) const;
    // False when the turn did not come by `due`, or orders were given up.
    bool takeStateTurn(std::unique_lock<std::mutex>& turn, Deadline due) const;
    // With stateOrders held.
    int heldStateStatus() const;
    int heldSegmentStateStatus() const;

    std::unique_ptr<WorkerLinkObjects> objects;
    std::unique_ptr<ChildConsole> console;
    HANDLE process_ = nullptr;
    std::thread exitWatch;
    std::atomic<bool> exitWatchEnding{false};
    std::atomic<bool> childExited{false};
    std::atomic<uint32_t> exitCode{kStillActive};
    static constexpr uint32_t kStillActive = 259;

    const std::atomic<bool>* ordersGivenUp = nullptr;
    std::atomic<uint32_t> readsOwed{0};
    // Held by one state order from its writing to its answer: the state and
    // segment state areas, and the three counters below.
    mutable std::mutex stateOrders;
    uint32_t stateOrderCounter = 0;
    uint32_t pendingStateSeq = 0;
    uint32_t segmentStateSeq = 0;
    uint32_t prepareOrderCounter = 0;

    std::vector<float> queue;
    size_t writeIndex = 0, readIndex = 0;
    std::atomic<size_t> fill{0};
    uint64_t staleThroughSeq = 0;
    uint32_t lastDrainChannels = 0;

    uint32_t pendingPrepareSeq = 0, pendingPrepareBlock = 0, pendingPrepareChannels = 0;
    std::vector<uint32_t> unprepared;
    std::vector<uint64_t> unpreparedDigestList;
    uint32_t unpreparedSeq = 0;
    bool loadListTaken = false;

    uint64_t lastWakeCount = 0;
    uint32_t stallChecks = 0;
    bool stallReported = false;
    uint32_t windowCursor = 0;

    uint64_t lastDrainedSeq = 0;
    uint64_t nextInputSeq = 1;
    std::atomic<uint32_t> lastFrames{0};
    std::atomic<uint32_t> channels{0};
    std::atomic<uint32_t> block{0};
    int64_t launchTimeNs = 0;
};
