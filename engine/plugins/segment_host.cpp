// The "--run-segment" child: hosts a run of consecutive nodes of one channel
// (built-in nodes and plugins), serves the engine's blocks through the whole
// chain, applies the engine's parameter publications between blocks, and
// holds one node at a time for preparation or a state write while the rest
// of the chain keeps playing.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/dsp/node_state_record.h"
#include "engine/plugins/child_block_wait.h"
#include "engine/plugins/child_runtime.h"
#include "engine/plugins/local_plugin_node.h"
#include "engine/plugins/plugin_editor_window.h"
#include "engine/plugins/segment_descs.h"
#include "engine/plugins/worker_modes.h"
#include "platform/win/file_mapping.h"
#include "platform/win/process_env.h"
#include "platform/win/process_launch.h"
#include "platform/win/processes.h"
#include "platform/win/sync.h"
#include "platform/win/thread_start.h"

namespace {

using vocari::LocalPluginNode;

// The pointer is borrowed from the chain. Reordering moves the owning pointers and not the nodes,
// so it stays good until the chain is cleared. `prepareSeq` is the last prepare order that reached
// this plugin.
struct PluginEntry {
    uint32_t nodeId;
    LocalPluginNode* node;
    uint32_t prepareSeq;
};

struct EditorEntry {
    uint32_t nodeId;
    std::unique_ptr<vocari::PluginEditorWindow> window;
};

// What the main thread needs a pause for. There is a single pause word, so only one of these runs
// at a time.
enum class Activity { None, Prepare, StateWrite };

// One prepare order, worked through over several rounds of the main loop. `next` indexes the
// plugin table, and `taken` means the order has been claimed in the header and must be finished.
struct PrepareInProgress {
    bool active = false;
    uint32_t seq = 0;
    uint32_t block = 0;
    uint32_t channels = 0;
    size_t next = 0;
    bool taken = false;
    bool paused = false;  // the pause of plugin table entry `next` is set up
};

// State of the child, split by thread. The main thread builds the chain; from the start of the
// audio thread on, only that thread walks or reorders it. The main thread then reaches plugins
// through its own table, and does the work that must not overlap with processing only under an
// acknowledged pause.
struct SegmentHost {
    LinkHeader* header = nullptr;
    SegmentArea* area = nullptr;
    HANDLE mapping = nullptr;
    HANDLE segmentMapping = nullptr;
    HANDLE event = nullptr;
    HANDLE parent = nullptr;
    uint32_t parentPid = 0;
    uint32_t sampleRate = 0;
    std::atomic<uint32_t> currentBlock{0};
    std::atomic<uint32_t> currentChannels{0};

    // The chain, touched by the audio thread only once it runs.
    std::vector<std::unique_ptr<DspNode>> nodes;
    // Takes the nodes while an order is applied; its capacity is reserved up front so that the
    // audio thread does not allocate.
    std::vector<std::unique_ptr<DspNode>> spare;
    std::vector<uint32_t> order;
    // The node the main thread has for preparation or a state write: the
    // audio thread passes it dry and publishes the telemetry it last took
    // from it, since that work changes what the node would report.
    DspNode* held = nullptr;
    // Private copies, so that nothing is applied before the generation has been checked a second
    // time.
    NodeStateRecord paramCopy[kLinkMaxNodes];
    uint32_t orderCopy[kLinkMaxNodes];
    NodeTelemetry telemetry[kLinkMaxNodes];

    // Shared between the threads.
    std::atomic<uint64_t> pauseWord{0};  // token << 32 | node id
    // The token the audio thread acknowledged last; the main thread may work on the node once this
    // equals its own token.
    std::atomic<uint32_t> pauseAck{0};
    std::atomic<uint32_t> resumeToken{0};
    std::atomic<uint64_t> heldBlocks{0};
    std::atomic<uint64_t> orderRefusals{0};
    std::atomic<uint32_t> lastRefusedId{0};
    // The last publication whose editor wishes were carried out; it holds back the applied
    // generation reported to the engine.
    std::atomic<uint64_t> editorWishGeneration{0};
    std::atomic<bool> quit{false};
    HANDLE ackEvent = nullptr;

    // Main thread only.
    std::vector<uint32_t> nodeIds;  // the chain's ids as built: the audio thread reorders `nodes`
    std::vector<PluginEntry> plugins;
    std::vector<EditorEntry> editors;
    std::vector<uint32_t> closedWindows;
    std::vector<uint32_t> refusedEditors;
    uint32_t pauseCounter = 0;
    // The token of the pause in force, or 0 when there is none.
    uint32_t pauseToken = 0;
    Activity activity = Activity::None;
    PrepareInProgress prepare;
    uint32_t stateWriteSeq = 0;
    uint64_t lastPrintedRefusals = 0;
};

// Walks the chain itself, so once the audio thread runs it belongs to that thread; the main thread
// asks hostsNode instead.
DspNode* findNode(SegmentHost& host, uint32_t id) {
    for (auto& node : host.nodes)
        if (node->nodeId == id) return node.get();
    return nullptr;
}

bool hostsNode(const SegmentHost& host, uint32_t id) {
    return std::find(host.nodeIds.begin(), host.nodeIds.end(), id) != host.nodeIds.end();
}

// ---- parameters and order (audio thread) ----

bool applyChainOrder(SegmentHost& host, const uint32_t* ids, uint32_t count) {
    // An order must name every hosted node exactly once. With nodes 5, 7 and 9, the order 9, 5, 7
    // is applied; 5, 5, 9 is refused naming the repeated 5, and 5, 7 is refused for its count,
    // naming its first id.
    uint32_t offending = count > 0 ? ids[0] : 0;
    bool valid = count == host.nodes.size();
    for (uint32_t i = 0; i < count && valid; ++i) {
        bool seen = false;
        for (uint32_t j = 0; j < i; ++j) seen = seen || ids[j] == ids[i];
        if (seen || !findNode(host, ids[i])) {
            offending = ids[i];
            valid = false;
        }
    }
    if (!valid) {
        // An id that is not hosted here says more than a repeat or a wrong count, so it takes
        // over: 5, 5, 8 is reported as 8.
        for (uint32_t i = 0; i < count; ++i) {
            if (!findNode(host, ids[i])) {
                offending = ids[i];
                break;
            }
        }
        host.lastRefusedId.store(offending);
        host.orderRefusals.fetch_add(1);
        return false;
    }
    host.order.assign(ids, ids + count);
    // Only owning pointers move, so pointers to the nodes held elsewhere stay valid. A moved entry
    // is null, which is why the search tests it before reading its id.
    host.spare.clear();
    for (uint32_t i = 0; i < count; ++i)
        for (auto& node : host.nodes)
            if (node && node->nodeId == ids[i]) host.spare.push_back(std::move(node));
    host.nodes.swap(host.spare);
    host.spare.clear();
    return true;
}

// Applies one publication if it is complete and new, and returns its generation; 0 means nothing
// was applied. It runs once before the audio thread starts and from then on only there.
uint64_t applySegmentParams(SegmentHost& host, uint64_t lastGeneration) {
    SegmentArea& area = *host.area;
    const uint64_t generation = linkLoad(area.paramGeneration);
    if (generation == 0 || (generation & 1) || generation == lastGeneration) return 0;
    // The counts come from shared memory and are limited to the size of the copies.
    const uint32_t count = std::min(linkLoad(area.paramCount), kLinkMaxNodes);
    std::memcpy(static_cast<void*>(host.paramCopy), area.params, sizeof(NodeStateRecord) * count);
    const uint32_t orderCount = std::min(linkLoad(area.orderCount), kLinkMaxNodes);
    std::memcpy(host.orderCopy, area.order, sizeof(uint32_t) * orderCount);
    // The engine began another publication during the copy, which may therefore be mixed. No node
    // has been touched yet, and the next call tries again.
    if (linkLoad(area.paramGeneration) != generation) return 0;
    for (uint32_t k = 0; k < count; ++k)
        if (DspNode* node = findNode(host, host.paramCopy[k].nodeId)) applyNodeState(*node, host.paramCopy[k]);
    if (orderCount > 0) applyChainOrder(host, host.orderCopy, orderCount);
    // Stored even when the order was refused, since a refusal is reported by its own counter and
    // should not be retried each round.
    linkStore(area.audioApplied, generation);
    return generation;
}

// ---- audio thread ----

void updateHeld(SegmentHost& host) {
    // The audio thread's half of the pause. A pause stands while its token is ahead of the resume
    // token; the signed difference keeps this right across the wrap, as token 1 is 2 ahead of
    // 0xFFFFFFFF.
    const uint64_t word = host.pauseWord.load(std::memory_order_acquire);
    const uint32_t token = static_cast<uint32_t>(word >> 32);
    const bool pending = token != 0 && static_cast<int32_t>(token - host.resumeToken.load()) > 0;
    DspNode* next = pending ? findNode(host, static_cast<uint32_t>(word)) : nullptr;
    if (next != host.held) {
        if (host.held) host.held->held = 0;
        if (next) next->held = 1;
        host.held = next;
    }
    // Acknowledged only after the held node has been switched, because the main thread starts work
    // on the node as soon as it sees this. An id that is not in the chain is acknowledged too, so
    // the main thread does not wait forever.
    if (pending && host.pauseAck.load() != token) {
        host.pauseAck.store(token, std::memory_order_release);
        SetEvent(host.ackEvent);
    }
}

// Gives two sums: the latency in force leaves out nodes whose lock has taken effect, the reported
// one leaves out nodes whose lock has been requested. They can differ while a lock change is under
// way. Negative sums become 0 before the unsigned conversion.
void sumChainLatency(const SegmentHost& host, uint32_t& latency, uint32_t& reported) {
    int64_t sum = 0, reportedSum = 0;
    for (const auto& node : host.nodes) {
        const int rate = static_cast<int>(host.sampleRate);
        if (!node->lockSwitch.effectiveLock) sum += node->latencySamples(rate);
        if (!node->lockSwitch.requestedLock) reportedSum += node->reportedLatencySamples(rate);
    }
    latency = static_cast<uint32_t>(std::max<int64_t>(0, sum));
    reported = static_cast<uint32_t>(std::max<int64_t>(0, reportedSum));
}

void serveSegmentBlock(SegmentHost& host, uint64_t seq) {
    LinkHeader& h = *host.header;
    // Four slots are used in turn, so block 5 lies in slot 1.
    const size_t slot = seq & 3;
    uint32_t frames = linkLoad(h.inFrames[slot]);
    uint32_t channels = linkLoad(h.inChannels[slot]);
    // A size outside the link's range falls back to the size prepared last, which keeps the copy
    // and the processing within the slot.
    if (frames < 1 || frames > kLinkMaxBlock) frames = host.currentBlock.load();
    if (channels < 1 || channels > 2) channels = host.currentChannels.load();
    float* out = linkOutputSlot(&h, seq);
    // The chain works in place on the output slot, so the input slot stays as the engine wrote it.
    std::memcpy(out, linkInputSlot(&h, seq), sizeof(float) * frames * channels);
    // A block counts once as held, however many nodes passed it dry.
    bool dry = host.held != nullptr;
    uint64_t shortDelay = 0, sanitized = 0, unprepared = 0;
    if (!host.nodes.empty()) {
        sanitizeNodeOutput(*host.nodes.front(), out, static_cast<int>(frames * channels));
        for (auto& node : host.nodes) {
            runDspNode(*node, out, static_cast<int>(frames), static_cast<int>(channels),
                       static_cast<int>(host.sampleRate));
            dry = dry || node->passedDry;
        }
    }
    if (dry) host.heldBlocks.fetch_add(1);
    for (const auto& node : host.nodes) {
        shortDelay += node->shortDelayChunks;
        sanitized += node->scrubbedSamples + node->rejectedSamples;
        unprepared += node->refusedBlocks;
    }
    linkStore(h.outShortDelayBlocks[slot], shortDelay);
    linkStore(h.outSanitizedSamples[slot], sanitized);
    linkStore(h.outParkedBlocks[slot], host.heldBlocks.load());
    linkStore(h.outUnpreparedBlocks[slot], unprepared);
    linkStore(h.outChannels[slot], channels);
    linkStore(h.outFrames[slot], frames);
    // Stored last: it announces the block, so samples and figures must already be in the slot.
    linkStore(h.outputSeq, seq);
}

// Writes one record per node that has telemetry, with the sequence odd meanwhile so that a reader
// can tell an unfinished set. Records are packed, but the editor mask goes by chain position: if
// node 0 has nothing to report and node 1 has its editor open, node 1 gets record 0 and mask bit
// 1.
void publishTelemetry(SegmentHost& host, uint64_t applied) {
    SegmentArea& area = *host.area;
    linkAdd(area.telemetrySeq, uint64_t{1});
    uint32_t count = 0;
    uint32_t openMask = 0;
    uint64_t shortDelay = 0;
    for (size_t i = 0; i < host.nodes.size() && i < kLinkMaxNodes; ++i) {
        DspNode& node = *host.nodes[i];
        shortDelay += node.shortDelayChunks;
        auto* plugin = node.type() == LocalPluginNode::kType ? static_cast<LocalPluginNode*>(&node) : nullptr;
        const bool open = plugin && plugin->editorOpen.load();
        if (open) openMask |= 1u << i;
        NodeTelemetry& record = host.telemetry[count];
        record = NodeTelemetry();
        if (&node == host.held) {
            // A held node without a cached reading is left out for this round.
            if (!node.telemetryCacheValid) continue;
            record = node.telemetryCache;
        } else if (!readNodeTelemetry(node, record)) {
            continue;
        }
        record.nodeId = node.nodeId;
        if (plugin) record.vstEditorOpen = open ? 1.0f : 0.0f;
        area.telemetry[count] = record;
        ++count;
    }
    area.telemetryCount = count;
    area.shortDelayBlocks = shortDelay;
    linkAdd(area.telemetrySeq, uint64_t{1});
    linkStore(area.editorOpenMask, openMask);
    // A publication counts as applied only when both threads are through with it: with parameters
    // at 8 and editor wishes at 6, the engine reads 6.
    linkStore(area.paramsApplied, std::min(applied, host.editorWishGeneration.load()));
}

// Each wake-up applies new parameters, looks at the pause and serves the waiting blocks in order.
// `applied` is the generation already in the nodes, so it is not applied twice.
void segmentAudioWorker(SegmentHost& host, uint64_t applied) {
    HANDLE task = enterChildAudioThread();
    linkStore(host.header->loaded, 1u);
    uint64_t lastServed = 0;
    ChildBlockWaiter waiter(*host.header, host.event, host.sampleRate);
    while (!host.quit.load()) {
        const DWORD woke = waiter.wait();
        if (const uint64_t generation = applySegmentParams(host, applied)) applied = generation;
        updateHeld(host);
        if (woke == WAIT_OBJECT_0) {
            const uint64_t newest = linkLoad(host.header->inputSeq);
            for (uint64_t seq = lastServed + 1; seq <= newest; ++seq) {
                // Looked at again before every block, so a pause request waits for one block at
                // most and not for the whole backlog.
                updateHeld(host);
                serveSegmentBlock(host, seq);
                lastServed = seq;
            }
            uint32_t latency = 0, reported = 0;
            sumChainLatency(host, latency, reported);
            linkStore(host.header->latency, latency);
            linkStore(host.header->reportedLatency, reported);
        }
        // Also published when the wait ended without a block, so the engine sees progress while no
        // audio flows.
        publishTelemetry(host, applied);
    }
    if (host.held) host.held->held = 0;
    leaveChildAudioThread(task);
}

// ---- main thread: pauses, editors, orders ----

void pauseNode(SegmentHost& host, uint32_t nodeId) {
    // The order matters: the old acknowledgement is cleared before the new word is out, or the
    // reset could swallow the answer to this very pause. The last step wakes the audio thread in
    // case no blocks arrive.
    host.pauseToken = ++host.pauseCounter;
    ResetEvent(host.ackEvent);
    host.pauseWord.store((uint64_t{host.pauseToken} << 32) | nodeId, std::memory_order_release);
    SetEvent(host.event);
}

// Compares tokens as well as the node, so that the answer to an earlier pause of the same node
// does not pass for this one.
bool pauseAcknowledged(const SegmentHost& host, uint32_t nodeId) {
    const uint64_t word = host.pauseWord.load();
    return host.pauseToken != 0 && host.pauseAck.load() == host.pauseToken && static_cast<uint32_t>(word) == nodeId;
}

// Does not wait: the audio thread lets go of the node at its next look. A pause set right after
// this has a higher token and stays in force.
void resumeNode(SegmentHost& host) {
    host.resumeToken.store(host.pauseToken, std::memory_order_release);
    host.pauseToken = 0;
}

PluginEntry* findPlugin(SegmentHost& host, uint32_t nodeId) {
    for (auto& entry : host.plugins)
        if (entry.nodeId == nodeId) return &entry;
    return nullptr;
}

void closeSegmentEditor(SegmentHost& host, size_t index) {
    if (PluginEntry* entry = findPlugin(host, host.editors[index].nodeId)) entry->node->editorOpen.store(false);
    host.editors.erase(host.editors.begin() + static_cast<std::ptrdiff_t>(index));
}

bool hasEditorWindow(const SegmentHost& host, uint32_t nodeId) {
    for (const auto& e : host.editors)
        if (e.nodeId == nodeId) return true;
    return false;
}

// Opens the window or reports why not. A refusal is remembered for the life of the child, so the
// wish, repeated with each publication, does not produce a report every time.
void openSegmentEditor(SegmentHost& host, uint32_t nodeId) {
    PluginEntry* entry = findPlugin(host, nodeId);
    if (!entry || !entry->node->instance()) return;
    for (uint32_t refused : host.refusedEditors)
        if (refused == nodeId) return;
    LocalPluginNode& node = *entry->node;
    if (!node.pluginHasEditor()) {
        host.refusedEditors.push_back(nodeId);
        writeWindowReport(*host.header, nodeId, kNoEditor, nullptr);
        return;
    }
    juce::AudioProcessorEditor* editor = childCanShowWindows() ? node.instance()->createEditorIfNeeded() : nullptr;
    if (!editor) {
        host.refusedEditors.push_back(nodeId);
        writeWindowReport(*host.header, nodeId, kEditorNotCreated, nullptr);
        return;
    }
    SegmentHost* self = &host;
    // The callback only notes the id. Destroying the window there would delete it while its own
    // code is still running; serveClosedWindows does it on a later round.
    auto window = std::make_unique<vocari::PluginEditorWindow>(node.instance()->getName(), editor,
                                                               [self, nodeId] { self->closedWindows.push_back(nodeId); });
    writeWindowReport(*host.header, nodeId, kWindowOpened, window.get());
    host.editors.push_back({nodeId, std::move(window)});
    node.editorOpen.store(true);
}

// Returns true when this round asked the audio thread to look again.
bool serveEditorWishes(SegmentHost& host) {
    SegmentArea& area = *host.area;
    const uint64_t generation = linkLoad(area.paramGeneration);
    // Wishes are acted on once per generation. A window the user has closed is therefore not
    // reopened by the publication that asked for it.
    if (generation == 0 || (generation & 1) || generation == host.editorWishGeneration.load()) return false;
    const uint32_t count = std::min(linkLoad(area.paramCount), kLinkMaxNodes);
    std::pair<uint32_t, bool> wishes[kLinkMaxNodes];
    for (uint32_t k = 0; k < count; ++k) wishes[k] = {area.params[k].nodeId, area.params[k].editorVisible != 0};
    // The wishes were copied first, so an unsteady set is dropped before any window opens or
    // closes.
    if (linkLoad(area.paramGeneration) != generation) return false;
    for (uint32_t k = 0; k < count; ++k) {
        const auto [nodeId, wish] = wishes[k];
        if (wish == hasEditorWindow(host, nodeId)) continue;
        if (!wish) {
            // Erasing shifts the later entries down, so the index steps back; from 0 it wraps and
            // the loop's increment brings it to 0 again.
            for (size_t i = 0; i < host.editors.size(); ++i)
                if (host.editors[i].nodeId == nodeId) closeSegmentEditor(host, i--);
        } else {
            openSegmentEditor(host, nodeId);
        }
    }
    host.editorWishGeneration.store(generation);
    return true;
}

bool serveClosedWindows(SegmentHost& host) {
    if (host.closedWindows.empty()) return false;
    for (uint32_t nodeId : host.closedWindows)
        for (size_t i = 0; i < host.editors.size(); ++i)
            if (host.editors[i].nodeId == nodeId) closeSegmentEditor(host, i--);
    host.closedWindows.clear();
    return true;
}

// The audio thread only counts refusals, which keeps console output off it. Several refusals
// between two rounds give one line with the latest id.
void printOrderRefusals(SegmentHost& host) {
    const uint64_t refusals = host.orderRefusals.load();
    if (refusals == host.lastPrintedRefusals) return;
    std::fprintf(stderr, "[segment-host] refusing an order for node %u: this child is not hosting that run\n",
                 host.lastRefusedId.load());
    std::fflush(stderr);
    host.lastPrintedRefusals = refusals;
}

// Lists the plugins that are not prepared, each with a digest of its state. The count is stored
// after the entries, so it covers only those already written.
void writeUnpreparedList(SegmentHost& host) {
    LinkHeader& h = *host.header;
    uint32_t count = 0;
    for (const PluginEntry& entry : host.plugins) {
        if (entry.node->isPrepared() || count >= kLinkMaxNodes) continue;
        h.unpreparedIds[count] = entry.nodeId;
        h.unpreparedDigests[count] = pluginStateDigest(*entry.node->instance());
        ++count;
    }
    linkStore(h.unpreparedCount, count);
}

// The acknowledgement goes last because it tells the engine that size and result can be read.
// Results: 0 done, 1 too large, 2 no plugin or state to serve, 3 node not hosted here.
void finishSegmentState(SegmentArea& area, uint32_t seq, uint32_t size, uint32_t result) {
    linkStore(area.segStateSize, size);
    linkStore(area.segStateResult, result);
    linkStore(area.segStateAck, seq);
}

// A state order served without holding any node.
void serveStateDirectly(SegmentHost& host, uint32_t seq) {
    SegmentArea& area = *host.area;
    const uint32_t op = linkLoad(area.segStateOp);
    const uint32_t nodeId = linkLoad(area.segStateNode);
    const bool hosted = hostsNode(host, nodeId);
    if (op == 1) {
        PluginEntry* entry = findPlugin(host, nodeId);
        // Tells the engine which prepare order the plugin had been through when its state was
        // read; 0 stands for none.
        linkStore(area.segStatePrepareSeq, entry ? entry->prepareSeq : 0u);
        if (!hosted) return finishSegmentState(area, seq, 0, 3);
        if (!entry || !entry->node->instance()) return finishSegmentState(area, seq, 0, 2);
        juce::MemoryBlock bytes;
        entry->node->instance()->getStateInformation(bytes);
        if (bytes.getSize() == 0) return finishSegmentState(area, seq, 0, 2);
        if (bytes.getSize() > kStateMappingBytes) return finishSegmentState(area, seq, 0, 1);
        std::memcpy(area.segStatePayload, bytes.getData(), bytes.getSize());
        return finishSegmentState(area, seq, static_cast<uint32_t>(bytes.getSize()), 0);
    }
    // A write gets here only when stateWriteNeedsPause turned it down: the state is too large, the
    // node is not hosted, or it has no plugin instance.
    if (op == 2) {
        const uint32_t size = linkLoad(area.segStateSize);
        if (size > kStateMappingBytes) return finishSegmentState(area, seq, size, 1);
        return finishSegmentState(area, seq, size, hosted ? 2 : 3);
    }
    finishSegmentState(area, seq, linkLoad(area.segStateSize), 2);
}

// True only for a write that can be carried out. Everything else is answered at once, without
// disturbing the audio.
bool stateWriteNeedsPause(SegmentHost& host) {
    SegmentArea& area = *host.area;
    if (linkLoad(area.segStateOp) != 2 || linkLoad(area.segStateSize) > kStateMappingBytes) return false;
    PluginEntry* entry = findPlugin(host, linkLoad(area.segStateNode));
    return entry && entry->node->instance();
}

// One round of the state write: true once it is finished.
bool stepStateWrite(SegmentHost& host) {
    SegmentArea& area = *host.area;
    const uint32_t nodeId = linkLoad(area.segStateNode);
    PluginEntry* entry = findPlugin(host, nodeId);
    // The first round only asks for the pause; later rounds return here until the audio thread has
    // answered, so the message loop keeps running meanwhile.
    if (host.pauseToken == 0) {
        pauseNode(host, nodeId);
        return false;
    }
    if (!pauseAcknowledged(host, nodeId)) return false;
    const uint32_t size = linkLoad(area.segStateSize);
    // An empty state leaves the plugin as it is and is still answered as done.
    if (size > 0) entry->node->writeState(area.segStatePayload, static_cast<int>(size));
    resumeNode(host);
    finishSegmentState(area, host.stateWriteSeq, size, 0);
    return true;
}

// Claims the order by setting the top bit of its number, 5 becoming 0x80000005. The exchange fails
// if the engine has put another number there, so an order that was replaced is not carried out.
bool takePrepareOrder(SegmentHost& host) {
    if (host.prepare.taken) return true;
    host.prepare.taken = linkCompareExchange(host.header->prepareSeq, host.prepare.seq, host.prepare.seq | 0x80000000u);
    return host.prepare.taken;
}

// One round of the prepare activity: true once it has ended.
bool stepPrepare(SegmentHost& host) {
    PrepareInProgress& p = host.prepare;
    LinkHeader& h = *host.header;
    // Replaced before it was claimed: the pause is lifted and the order dropped without an answer,
    // since no plugin has been changed for it.
    if (!p.taken && linkLoad(h.prepareSeq) != p.seq) {
        if (host.pauseToken != 0) resumeNode(host);
        p.active = false;
        return true;
    }
    while (p.next < host.plugins.size()) {
        PluginEntry& entry = host.plugins[p.next];
        LocalPluginNode& node = *entry.node;
        // A plugin already prepared for this size is passed over without a pause, so it keeps
        // sounding.
        if (!p.paused && node.isPrepared() && node.preparedBlockFrames() == p.block &&
            node.preparedChannelCount() == p.channels) {
            ++p.next;
            continue;
        }
        if (!p.paused) {
            pauseNode(host, entry.nodeId);
            p.paused = true;
            return false;
        }
        if (!pauseAcknowledged(host, entry.nodeId)) return false;
        // Claimed only once the node is really held; until then the engine can still replace the
        // order.
        if (!takePrepareOrder(host)) {
            resumeNode(host);
            p.active = false;
            return true;
        }
        // A plugin that cannot be prepared is marked refused and the order goes on with the
        // others.
        if (!hostsNode(host, entry.nodeId) || !node.reprepare(p.block, p.channels, host.sampleRate)) node.refused = 1;
        entry.prepareSeq = p.seq;
        resumeNode(host);
        p.paused = false;
        ++p.next;
    }
    // Reached unclaimed when no plugin needed work; the order must still be claimed before it is
    // answered.
    if (!takePrepareOrder(host)) {
        p.active = false;
        return true;
    }
    // The list, the fallback sizes and the result are all in place before the acknowledgement,
    // which carries the number without its top bit.
    writeUnpreparedList(host);
    host.currentBlock.store(p.block);
    host.currentChannels.store(p.channels);
    linkStore(h.prepareResult, 0u);
    linkStore(h.prepareAck, p.seq);
    p.active = false;
    return true;
}

// Each round handles windows and wishes, picks up new orders and moves the current activity one
// step. No step waits for the audio thread, so plugin windows stay responsive during a pause.
void runSegmentMainLoop(SegmentHost& host) {
    LinkHeader& h = *host.header;
    SegmentArea& area = *host.area;
    while (linkLoad(h.stop) == 0) {
        if (childParentGone(host.parentPid, host.parent)) break;
        // The acknowledgement event is handed in only while a pause stands, so that the answer can
        // end the wait early.
        childMessagePump(10, host.pauseToken != 0 ? host.ackEvent : nullptr);
        bool wake = serveClosedWindows(host);
        wake = serveEditorWishes(host) || wake;
        printOrderRefusals(host);

        // Without the top bit a claimed order compares equal to its acknowledgement and is not
        // taken for a new one.
        const uint32_t prepareSeq = linkLoad(h.prepareSeq) & 0x7FFFFFFFu;
        if (!host.prepare.active && prepareSeq != 0 && prepareSeq != linkLoad(h.prepareAck)) {
            const uint32_t block = linkLoad(h.prepareBlock), channels = linkLoad(h.prepareChannels);
            if (block < 1 || block > kLinkMaxBlock || channels < 1 || channels > 2) {
                linkStore(h.prepareResult, 1u);
                linkStore(h.prepareAck, prepareSeq);
            } else if (linkLoad(h.prepareSeq) == prepareSeq) {
                host.prepare = {true, prepareSeq, block, channels, 0, false, false};
            }
        }
        // A state order is open while its number is neither 0 nor the one acknowledged. The write
        // already in progress is left out, or it would be started a second time.
        const uint32_t stateSeq = linkLoad(area.segStateSeq);
        const bool stateOrder = stateSeq != 0 && stateSeq != linkLoad(area.segStateAck) &&
                                !(host.activity == Activity::StateWrite && host.stateWriteSeq == stateSeq);
        const bool stateNeedsPause = stateOrder && stateWriteNeedsPause(host);

        if (host.activity == Activity::None) {
            // A prepare goes before a state write that arrives in the same round; the write stays
            // unacknowledged and is picked up when the prepare has ended.
            if (host.prepare.active) {
                host.activity = Activity::Prepare;
            } else if (stateNeedsPause) {
                host.activity = Activity::StateWrite;
                host.stateWriteSeq = stateSeq;
            }
        }
        if (host.activity == Activity::StateWrite && stepStateWrite(host)) {
            host.activity = Activity::None;
            wake = true;
        } else if (host.activity == Activity::Prepare && stepPrepare(host)) {
            host.activity = Activity::None;
            wake = true;
        }
        // Reads and refusals need no pause, so they are answered even in the middle of a prepare.
        if (stateOrder && !stateNeedsPause) serveStateDirectly(host, stateSeq);
        // Lets the audio thread see a resumed node or a handled wish and publish it without
        // waiting for a block.
        if (wake) SetEvent(host.event);
    }
}

// ---- set-up and leaving ----

int openSegmentLink(SegmentHost& host, const std::string& shmName, const std::string& eventName) {
    // Returns 0 when all is open, 1 when a mapping or the event cannot be opened, and 2 for
    // another link version. On failure the host keeps what was opened, and the caller releases it
    // with closeSegmentLink.
    host.mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, shmName.c_str());
    if (host.mapping)
        host.header = static_cast<LinkHeader*>(MapViewOfFile(host.mapping, FILE_MAP_ALL_ACCESS, 0, 0, kMainMappingBytes));
    if (!host.header) return 1;
    host.event = OpenEventA(EVENT_ALL_ACCESS, FALSE, eventName.c_str());
    if (!host.event) return 1;
    host.segmentMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (shmName + "-seg").c_str());
    if (host.segmentMapping)
        host.area = static_cast<SegmentArea*>(
            MapViewOfFile(host.segmentMapping, FILE_MAP_ALL_ACCESS, 0, 0, kSegmentMappingBytes));
    if (!host.area) return 1;
    // The magic is not examined here; only the version decides.
    if (host.header->version != kLinkVersion) return 2;
    return 0;
}

void closeSegmentLink(SegmentHost& host) {
    if (host.header) UnmapViewOfFile(host.header);
    if (host.area) UnmapViewOfFile(host.area);
    for (HANDLE h : {host.mapping, host.segmentMapping, host.event, host.parent})
        if (h) CloseHandle(h);
}

// Built-in types come from the node factory and plugins are loaded from their reference. Null
// means the node could not be made, which includes a plugin node with an empty reference.
std::unique_ptr<DspNode> makeNodeFromDesc(SegmentHost& host, juce::VST3PluginFormat& format,
                                          const vocari::SegmentNodeDesc& desc) {
    if (desc.nodeType != LocalPluginNode::kType) return makeDspNode(desc.nodeType, desc.nodeId);
    if (desc.pluginRef.empty()) return nullptr;
    auto instance =
        loadChildPlugin(format, desc.pluginRef, host.sampleRate, host.header->maxBlock, host.header->stop, 4);
    if (!instance) return nullptr;
    return std::make_unique<LocalPluginNode>(desc.nodeId, std::move(instance), host.header->maxBlock,
                                             host.header->channels, host.sampleRate);
}

bool buildChain(SegmentHost& host, juce::VST3PluginFormat& format) {
    const auto descs = readSegmentDescs(*host.area);
    if (!descs || descs->size() > kLinkMaxNodes) return false;
    // Reserved for the largest chain, so that later reorders on the audio thread stay within this
    // capacity.
    host.nodes.reserve(kLinkMaxNodes);
    host.spare.reserve(kLinkMaxNodes);
    host.order.reserve(kLinkMaxNodes);
    for (const vocari::SegmentNodeDesc& desc : *descs) {
        std::unique_ptr<DspNode> node = makeNodeFromDesc(host, format, desc);
        // One node that fails gives up the whole chain; a shorter chain would not match the ids
        // and orders the engine sends.
        if (!node || node->type() != desc.nodeType || !node->isReady()) return false;
        allocateLatencyBuffers(*node);
        node->bypassed = desc.bypassed ? 1 : 0;
        requestNodeLock(*node, desc.locked);
        host.order.push_back(desc.nodeId);
        host.nodeIds.push_back(desc.nodeId);
        host.nodes.push_back(std::move(node));
    }
    for (auto& node : host.nodes)
        if (node->type() == LocalPluginNode::kType && host.plugins.size() < kLinkMaxNodes)
            host.plugins.push_back({node->nodeId, static_cast<LocalPluginNode*>(node.get()), 0});
    return true;
}

}  // namespace

// Opens the link, builds the chain, runs the audio thread beside the main loop and takes
// everything down in reverse. The exit code is 0 after a normal stop, 1 or 2 when the link fails,
// and 4 when the chain cannot be built.
int segmentHostMain(const std::string& shmName, const std::string& eventName) {
    auto host = std::make_unique<SegmentHost>();
    if (const int failed = openSegmentLink(*host, shmName, eventName)) {
        closeSegmentLink(*host);
        return failed;
    }
    int exitCode = 0;
    {
        // Declared first in this block so that it is destroyed last, after the plugins and their
        // windows are gone.
        auto gui = startChildMessageThread();
        host->parentPid = host->header->parentPid;
        if (host->parentPid != 0) host->parent = OpenProcess(SYNCHRONIZE, FALSE, host->parentPid);
        host->sampleRate = host->header->sampleRate;
        host->currentBlock.store(host->header->maxBlock);
        host->currentChannels.store(host->header->channels);
        juce::VST3PluginFormat format;
        if (!buildChain(*host, format)) {
            exitCode = 4;
        } else {
            // Applied before the audio thread exists, so the first block already runs with the
            // published parameters and order.
            const uint64_t applied = applySegmentParams(*host, 0);
            writeUnpreparedList(*host);
            uint32_t latency = 0, reported = 0;
            sumChainLatency(*host, latency, reported);
            linkStore(host->header->latency, latency);
            linkStore(host->header->reportedLatency, reported);
            linkStore(host->header->hasEditor, 0u);
            linkStore(host->area->builtCount, static_cast<uint32_t>(host->nodes.size()));
            // An auto-reset event: a wait that it ends also clears it.
            host->ackEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            linkStore(host->header->childThreadId, GetCurrentThreadId());
            SegmentHost* self = host.get();
            std::thread audio = startThread([self, applied] { segmentAudioWorker(*self, applied); });
            runSegmentMainLoop(*host);
            // The flag is set before the wake-up, so the thread finds it when its wait ends. Only
            // after the join may the chain be touched here again.
            host->quit.store(true);
            SetEvent(host->event);
            audio.join();
            CloseHandle(host->ackEvent);
            // Windows go before the plugins whose editors they show.
            host->editors.clear();
        }
        // The table only borrows the nodes, so it is emptied before they are destroyed.
        host->plugins.clear();
        host->nodes.clear();
    }
    // Unmapped last, since the threads and the message loop use the header and the area until they
    // end.
    closeSegmentLink(*host);
    return exitCode;
}
