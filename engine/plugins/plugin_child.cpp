// The "--run-plugin" child: hosts one plugin as node 0, serves the engine's
// blocks through the worker link on its audio thread, and on its main (JUCE
// message) thread shows the editor and answers prepare and state orders.
#include <atomic>
#include <cstring>
#include <thread>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"
#include "engine/plugins/child_block_wait.h"
#include "engine/plugins/child_runtime.h"
#include "engine/plugins/local_plugin_node.h"
#include "engine/plugins/plugin_editor_window.h"
#include "engine/plugins/worker_link_layout.h"
#include "engine/plugins/worker_modes.h"
#include "platform/win/file_mapping.h"
#include "platform/win/process_env.h"
#include "platform/win/process_launch.h"
#include "platform/win/processes.h"
#include "platform/win/sync.h"
#include "platform/win/thread_start.h"

namespace {

// What the current pause of the audio thread is for. There is one pause at a time, so a state
// write and a prepare order wait for each other.
enum class PausePurpose { None, StateWrite, Prepare };

// Everything the two threads of the child share, plus the main thread's own bookkeeping. The
// atomics cross between the threads; purpose, pauseToken, pauseCounter, pausedPrepare,
// prepareInForce and window belong to the main thread alone.
struct PluginChild {
    LinkHeader* header = nullptr;
    uint8_t* state = nullptr;
    HANDLE mapping = nullptr;
    HANDLE stateMapping = nullptr;
    HANDLE event = nullptr;
    uint32_t parentPid = 0;
    HANDLE parentForMain = nullptr;
    HANDLE parentForAudio = nullptr;
    std::unique_ptr<vocari::LocalPluginNode> node;
    std::atomic<uint32_t> currentBlock{0};
    std::atomic<uint32_t> currentChannels{0};
    uint32_t sampleRate = 0;
    // A pause is a numbered handshake: the main thread stores a token in pauseRequest, the audio
    // thread copies it to pauseAck once it stands still, and the main thread ends the pause by
    // storing the same token in resumeToken.
    std::atomic<uint32_t> pauseRequest{0};
    std::atomic<uint32_t> pauseAck{0};
    std::atomic<uint32_t> resumeToken{0};
    HANDLE ackEvent = nullptr;
    PausePurpose purpose = PausePurpose::None;
    // Token of the pause being set up or held; 0 means there is none.
    uint32_t pauseToken = 0;
    uint32_t pauseCounter = 0;
    uint32_t pausedPrepare = 0;  // the order the prepare pause was set up for
    uint32_t prepareInForce = 0;
    std::unique_ptr<vocari::PluginEditorWindow> window;
};

bool stopRequested(const PluginChild& child) { return linkLoad(child.header->stop) != 0; }

// ---- audio thread ----

bool pausePending(const PluginChild& child) {
    // Pending while the request is ahead of the resume token: request 5 with resume 4 gives 1 and
    // holds, resume 5 gives 0 and lets go. Acquiring the resume token also makes visible what the
    // main thread changed during the pause.
    const uint32_t request = child.pauseRequest.load(std::memory_order_acquire);
    return request != 0 && static_cast<int32_t>(request - child.resumeToken.load(std::memory_order_acquire)) > 0;
}

// Kept by the audio thread alone: the last block answered, the running count of parked blocks, and
// the newest block already seen during a pause.
struct AudioState {
    uint64_t lastServed = 0;
    uint64_t parked = 0;
    uint64_t highestParked = 0;
};

void holdForPause(PluginChild& child, AudioState& audio) {
    const uint64_t newest = linkLoad(child.header->inputSeq);
    // Counts each block that arrives during a pause once, however often this runs. With block 10
    // served and 13 newest, 3 are added; if 14 is newest next time, counting starts from 13 and
    // adds 1. lastServed does not move, so the blocks stay due for serving after the pause.
    const uint64_t from = std::max(audio.lastServed, audio.highestParked);
    if (newest > from) audio.parked += newest - from;
    audio.highestParked = std::max(audio.highestParked, newest);
    const uint32_t request = child.pauseRequest.load(std::memory_order_acquire);
    // Answers each token once, so repeated wake-ups in one pause do not signal the event again.
    if (child.pauseAck.load(std::memory_order_acquire) != request) {
        child.pauseAck.store(request, std::memory_order_release);
        SetEvent(child.ackEvent);
    }
}

void serveBlock(PluginChild& child, AudioState& audio, uint64_t seq) {
    LinkHeader& h = *child.header;
    // The slots form a ring of four: block 6 uses slot 2, and block 10 uses it again.
    const size_t slot = seq & 3;
    // Read from shared memory once into locals, so the values checked are the values used for the
    // copy. A size out of range falls back to the one in force.
    uint32_t frames = linkLoad(h.inFrames[slot]);
    uint32_t channels = linkLoad(h.inChannels[slot]);
    if (frames < 1 || frames > kLinkMaxBlock) frames = child.currentBlock.load();
    if (channels < 1 || channels > 2) channels = child.currentChannels.load();
    float* out = linkOutputSlot(&h, seq);
    // The node works in place on the output slot. A refused block therefore goes out as its plain
    // input.
    std::memcpy(out, linkInputSlot(&h, seq), sizeof(float) * frames * channels);
    // A stereo block is refused while the child is set to one channel; a mono block in a stereo
    // set-up is run.
    const bool refused = channels > child.currentChannels.load();
    vocari::LocalPluginNode& node = *child.node;
    if (!refused) {
        runDspNode(node, out, static_cast<int>(frames), static_cast<int>(channels), static_cast<int>(child.sampleRate));
        if (node.passedDry && seq <= audio.highestParked) ++audio.parked;
    }
    linkStore(h.outParkedBlocks[slot], audio.parked);
    linkStore(h.outUnpreparedBlocks[slot], node.refusedBlocks);
    linkStore(h.outSanitizedSamples[slot], node.scrubbedSamples + node.rejectedSamples);
    linkStore(h.outShortDelayBlocks[slot], uint64_t{0});
    linkStore(h.outRefused[slot], refused ? 1u : 0u);
    linkStore(h.outChannels[slot], channels);
    linkStore(h.outFrames[slot], frames);
    linkStore(h.latency, static_cast<uint32_t>(node.latencySamples(static_cast<int>(child.sampleRate))));
    // Must stay the last store: the number announces the block, so its samples and fields have to
    // be in place before it.
    linkStore(h.outputSeq, seq);
}

// Serves blocks in order until stop is set or the parent is gone. Since `loaded` is set here, it
// tells the engine that the audio thread is running and that everything publishStart() wrote is
// there.
void childAudioWorker(PluginChild& child) {
    HANDLE task = enterChildAudioThread();
    linkStore(child.header->loaded, 1u);
    AudioState audio;
    ChildBlockWaiter waiter(*child.header, child.event, child.sampleRate);
    while (!stopRequested(child)) {
        if (childParentGone(child.parentPid, child.parentForAudio)) break;
        const DWORD woke = waiter.wait();
        // Looked at before the wait result, so that a pause is answered even when the wait ended
        // without a block.
        if (pausePending(child)) {
            holdForPause(child, audio);
            continue;
        }
        if (woke != WAIT_OBJECT_0) continue;
        const uint64_t newest = linkLoad(child.header->inputSeq);
        // One wake-up may stand for several blocks, so all up to the newest are served. The pause
        // is checked before each: if it comes after block 11 of 13, lastServed stays at 11 and 12
        // follows once the pause is over.
        for (uint64_t seq = audio.lastServed + 1; seq <= newest; ++seq) {
            if (pausePending(child)) {
                holdForPause(child, audio);
                break;
            }
            serveBlock(child, audio, seq);
            audio.lastServed = seq;
        }
    }
    leaveChildAudioThread(task);
}

// ---- main thread ----

void beginPause(PluginChild& child, PausePurpose purpose) {
    child.pauseToken = ++child.pauseCounter;
    child.purpose = purpose;
    // An old signal has to be cleared before the request is stored; cleared afterwards, it could
    // wipe out the answer to this very request. Setting the link event then gets the audio thread
    // out of its wait.
    ResetEvent(child.ackEvent);
    child.pauseRequest.store(child.pauseToken, std::memory_order_release);
    SetEvent(child.event);
}

bool pauseAcknowledged(const PluginChild& child) {
    // Compared with the current token, so a late answer to an earlier pause does not count. Once
    // this is true the audio thread stays out of the node until endPause().
    return child.pauseToken != 0 && child.pauseAck.load(std::memory_order_acquire) == child.pauseToken;
}

void endPause(PluginChild& child) {
    // Also valid for a pause not yet acknowledged: the audio thread then finds request and resume
    // equal and carries on. The event wakes it to serve blocks that arrived meanwhile.
    child.resumeToken.store(child.pauseToken, std::memory_order_release);
    SetEvent(child.event);
    child.pauseToken = 0;
    child.purpose = PausePurpose::None;
}

void publishPreparedState(PluginChild& child) {
    LinkHeader& h = *child.header;
    const vocari::LocalPluginNode& node = *child.node;
    const bool prepared = node.isPrepared();
    // The child hosts a single node with id 0, so the list of unprepared nodes has one entry at
    // most.
    h.unpreparedIds[0] = 0;
    linkStore(h.unpreparedCount, prepared ? 0u : 1u);
    linkStore(h.notPrepared, prepared ? 0u : 1u);
    // Unlike notPrepared, this stays 0 after one success, even if a later size is refused.
    linkStore(h.neverPrepared, node.wasPreparedOnce() ? 0u : 1u);
    linkStore(h.monoFlags, node.mono());
}

void serveEditor(PluginChild& child) {
    LinkHeader& h = *child.header;
    // The request is a level, not an event: nonzero asks for an open window and 0 for none. Every
    // failure sets it back to 0, or the main loop would try again on each pass.
    const uint32_t request = linkLoad(h.editorRequest);
    if (request != 0 && !child.window) {
        juce::AudioPluginInstance& plugin = *child.node->instance();
        if (!child.node->pluginHasEditor()) {
            linkStore(h.editorRequest, 0u);
            writeWindowReport(h, 0, kNoEditor, nullptr);
            return;
        }
        // Without a display an editor can be made but never shown.
        juce::AudioProcessorEditor* editor = childCanShowWindows() ? plugin.createEditorIfNeeded() : nullptr;
        if (!editor) {
            linkStore(h.editorRequest, 0u);
            writeWindowReport(h, 0, kEditorNotCreated, nullptr);
            return;
        }
        // The callback only lowers the request. The window is destroyed by the branch below on a
        // later pass, not from within its own callback.
        LinkHeader* header = child.header;
        child.window = std::make_unique<vocari::PluginEditorWindow>(plugin.getName(), editor,
                                                                    [header] { linkStore(header->editorRequest, 0u); });
        writeWindowReport(h, 0, kWindowOpened, child.window.get());
    } else if (request == 0 && child.window) {
        child.window.reset();
    }
}

void acknowledgeState(LinkHeader& h, uint32_t seq, uint32_t result) {
    // The result goes first, because the acknowledgement tells the engine that it can be read.
    linkStore(h.stateResult, result);
    linkStore(h.stateAck, seq);
}

void serveStateOrder(PluginChild& child) {
    LinkHeader& h = *child.header;
    const uint32_t seq = linkLoad(h.stateSeq);
    // An order is open while its number differs from the last acknowledged one. Returning without
    // an acknowledgement leaves it open, so the next pass takes it up again.
    if (seq == 0 || seq == linkLoad(h.stateAck)) return;
    if (!child.state) return acknowledgeState(h, seq, 2);
    const uint32_t op = linkLoad(h.stateOp);
    juce::AudioPluginInstance& plugin = *child.node->instance();
    if (op == 1) {
        // Records which prepare order was in force when the state was read, so the two can be
        // matched.
        linkStore(h.statePrepareSeq, child.prepareInForce);
        juce::MemoryBlock bytes;
        plugin.getStateInformation(bytes);
        // Result 2 stands for no usable state, 1 for a state too large for the mapping.
        if (bytes.getSize() == 0) return acknowledgeState(h, seq, 2);
        if (bytes.getSize() > kStateMappingBytes) return acknowledgeState(h, seq, 1);
        std::memcpy(child.state, bytes.getData(), bytes.getSize());
        linkStore(h.stateSize, static_cast<uint32_t>(bytes.getSize()));
        return acknowledgeState(h, seq, 0);
    }
    if (op != 2) return acknowledgeState(h, seq, 0);
    const uint32_t size = linkLoad(h.stateSize);
    if (size < 1 || size > kStateMappingBytes) return acknowledgeState(h, seq, 2);
    // A write takes several passes: the first asks for a pause, later ones return until the audio
    // thread has answered, and then the state is written, the pause ended and the order
    // acknowledged. A prepare pause already under way goes first.
    if (child.purpose == PausePurpose::Prepare) return;
    if (child.purpose == PausePurpose::None) return beginPause(child, PausePurpose::StateWrite);
    if (!pauseAcknowledged(child)) return;
    child.node->writeState(child.state, static_cast<int>(size));
    endPause(child);
    acknowledgeState(h, seq, 0);
}

void carryOutPrepare(PluginChild& child, uint32_t seq, uint32_t block, uint32_t channels) {
    LinkHeader& h = *child.header;
    vocari::LocalPluginNode& node = *child.node;
    // The return value is not needed: a refusal reaches the engine through publishPreparedState(),
    // while prepareResult 0 just says that the order was carried out.
    node.reprepare(block, channels, child.sampleRate);
    child.prepareInForce = seq;
    linkStore(h.latency, static_cast<uint32_t>(node.latencySamples(static_cast<int>(child.sampleRate))));
    child.currentBlock.store(block);
    child.currentChannels.store(channels);
    publishPreparedState(child);
    // The new sizes and flags are stored before this, so the audio thread resumes with them in
    // place. No pause exists if the node was unprepared when the order came.
    if (child.pauseToken != 0) endPause(child);
    // Taken after the pause has ended, so reading the state twice does not lengthen it.
    linkStore(h.unpreparedDigests[0], node.isPrepared() ? uint64_t{0} : pluginStateDigest(*node.instance()));
    linkStore(h.prepareResult, 0u);
    linkStore(h.prepareAck, seq);
}

void servePrepareOrder(PluginChild& child) {
    LinkHeader& h = *child.header;
    // The top bit marks an order the child has claimed and is not part of its number: 0x80000005
    // is still order 5.
    const uint32_t seq = linkLoad(h.prepareSeq) & 0x7FFFFFFFu;
    if (seq == 0 || seq == linkLoad(h.prepareAck)) {
        // The order went away (withdrawn, or answered) while its pause was set up.
        if (child.purpose == PausePurpose::Prepare) endPause(child);
        return;
    }
    const uint32_t block = linkLoad(h.prepareBlock);
    const uint32_t channels = linkLoad(h.prepareChannels);
    // Answered at once without a pause. If a pause for an earlier order is still open, the next
    // pass finds this order acknowledged and ends it.
    if (block < 1 || block > kLinkMaxBlock || channels < 1 || channels > 2) {
        linkStore(h.prepareResult, 1u);
        linkStore(h.prepareAck, seq);
        return;
    }
    if (child.purpose == PausePurpose::StateWrite) return;
    // A newer order has replaced the one this pause was made for. The old pause ends, and the
    // lines below set up one under the new number if needed.
    if (child.purpose == PausePurpose::Prepare && child.pausedPrepare != seq) endPause(child);
    // Only a prepared node needs the pause; for a refused one the order goes straight to the
    // claim.
    if (child.purpose == PausePurpose::None && child.node->isPrepared()) {
        child.pausedPrepare = seq;
        return beginPause(child, PausePurpose::Prepare);
    }
    if (child.purpose == PausePurpose::Prepare && !pauseAcknowledged(child)) return;
    // Claims the order in one atomic step. If it was withdrawn or replaced while the pause was set
    // up, the exchange fails and nothing is prepared; a replacement is taken up on the next pass.
    if (!linkCompareExchange(h.prepareSeq, seq, seq | 0x80000000u)) {
        if (child.pauseToken != 0) endPause(child);
        return;
    }
    carryOutPrepare(child, seq, block, channels);
}

void runMainLoop(PluginChild& child) {
    while (!stopRequested(child)) {
        if (childParentGone(child.parentPid, child.parentForMain)) break;
        serveEditor(child);
        serveStateOrder(child);
        servePrepareOrder(child);
        // The acknowledgement event is handed over only while a pause is open, when the main
        // thread has an answer to wait for.
        childMessagePump(50, child.pauseToken != 0 ? child.ackEvent : nullptr);
    }
}

// ---- set-up and leaving ----

int openLink(PluginChild& child, const std::string& shmName, const std::string& eventName) {
    child.mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, shmName.c_str());
    if (!child.mapping) return 2;
    child.header = static_cast<LinkHeader*>(MapViewOfFile(child.mapping, FILE_MAP_ALL_ACCESS, 0, 0, kMainMappingBytes));
    if (!child.header) return 3;
    // Checked before any other field is used, as the layout is only known to match when both
    // agree.
    if (child.header->magic != kLinkMagic || child.header->version != kLinkVersion) return 4;
    child.event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, eventName.c_str());
    if (!child.event) return 5;
    child.stateMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (shmName + "_st").c_str());
    // The state mapping is optional: without it the child still runs, and state orders are
    // answered with 2.
    if (child.stateMapping)
        child.state = static_cast<uint8_t*>(
            MapViewOfFile(child.stateMapping, FILE_MAP_ALL_ACCESS, 0, 0, kStateMappingBytes));
    child.parentPid = child.header->parentPid;
    if (child.parentPid != 0) {
        child.parentForMain = OpenProcess(SYNCHRONIZE, FALSE, child.parentPid);
        child.parentForAudio = OpenProcess(SYNCHRONIZE, FALSE, child.parentPid);
    }
    return 0;
}

// Also serves a link that was opened only in part, as null members are skipped. The header pointer
// is invalid afterwards, so nothing may use the link any more.
void closeLink(PluginChild& child) {
    if (child.header) UnmapViewOfFile(child.header);
    if (child.state) UnmapViewOfFile(child.state);
    for (HANDLE h : {child.mapping, child.stateMapping, child.event, child.parentForMain, child.parentForAudio})
        if (h) CloseHandle(h);
}

// Runs before the audio thread starts, while the main thread is alone with the plugin.
void publishStart(PluginChild& child) {
    LinkHeader& h = *child.header;
    vocari::LocalPluginNode& node = *child.node;
    linkStore(h.latency, static_cast<uint32_t>(node.latencySamples(static_cast<int>(child.sampleRate))));
    h.unpreparedIds[0] = 0;
    h.unpreparedDigests[0] = node.isPrepared() ? 0 : pluginStateDigest(*node.instance());
    publishPreparedState(child);
    linkStore(h.hasEditor, node.pluginHasEditor() ? 1u : 0u);
    linkStore(h.childThreadId, GetCurrentThreadId());
}

}  // namespace

int pluginChildMain(const std::string& pluginRef, const std::string& shmName, const std::string& eventName) {
    PluginChild child;
    if (const int failed = openLink(child, shmName, eventName)) {
        closeLink(child);
        return failed;
    }
    const uint32_t maxBlock = child.header->maxBlock;
    const uint32_t channels = child.header->channels;
    child.sampleRate = child.header->sampleRate;
    child.currentBlock.store(maxBlock);
    child.currentChannels.store(channels);
    {
        auto gui = startChildMessageThread();
        juce::VST3PluginFormat format;
        auto instance = loadChildPlugin(format, pluginRef, child.sampleRate, maxBlock, child.header->stop, 6);
        if (!instance) {
            closeLink(child);
            return 6;
        }
        child.node = std::make_unique<vocari::LocalPluginNode>(0, std::move(instance), maxBlock, channels,
                                                               child.sampleRate);
        allocateLatencyBuffers(*child.node);
        publishStart(child);
        // Auto-reset and not signalled at first. It has to exist before the audio thread starts,
        // which sets it when it answers a pause.
        child.ackEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::thread audio = startThread([&child] { childAudioWorker(child); });
        runMainLoop(child);

        // The audio thread leaves on its own: it watches stop and the parent too.
        child.window.reset();
        // The audio thread uses the node and the event, so both may go only after it has ended.
        audio.join();
        CloseHandle(child.ackEvent);
        child.node->instance()->releaseResources();
        // Destroyed inside this scope, while the message thread set-up and the plugin format still
        // exist.
        child.node.reset();
    }
    // Cleared once the plugin is gone, and before closeLink() unmaps the header.
    linkStore(child.header->loaded, 0u);
    closeLink(child);
    return 0;
}
