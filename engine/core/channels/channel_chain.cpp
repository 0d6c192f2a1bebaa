/*
 * Runs a channel's rack in two parts around one node: runChannelChain takes every active node but
 * the one findPostPersonaNode picked, and runPostPersonaNode takes that one afterwards. The two
 * share pendingAux, which the first keeps only while a post node exists and the second fills with
 * the signal as it was before that node. rollUpHostCounters turns the nodes' running counts into
 * increases since the last reading and adds them to the strip.
 */
#include "engine/core/channels/channel_chain.h"

#include <algorithm>
#include <cstring>

#include "engine/devices/stream_state.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_runner.h"

namespace {

constexpr int kDelayLineField = 9;
constexpr int kShortDelayField = 10;
constexpr int kScrubbedField = 13;

// The increase of a node's count since the engine last read it; a count that
// went backwards (a reset node) contributes its new value.
uint64_t takeDelta(uint64_t now, uint64_t& seen) noexcept {
    // With 100 seen, a count of 130 yields 30, and a count of 5 yields 5.
    const uint64_t delta = now >= seen ? now - seen : now;
    seen = now;
    return delta;
}

}  // namespace

DspNode* findPostPersonaNode(const std::vector<DspNodePtr>& rack) noexcept {
    for (auto it = rack.rbegin(); it != rack.rend(); ++it) {
        DspNode* node = it->get();
        if (!node || node->bypassed) continue;
        // Just the last active node is asked: one that wants to run late but has an active node
        // behind it runs in its ordinary rack place.
        return node->runsAfterPersona() ? node : nullptr;
    }
    return nullptr;
}

void runChannelChain(uint32_t c, std::vector<DspNodePtr>& rack, DspNode* post,
                     const std::array<SidechainRing, 7>& rings, ChainScratch& scratch,
                     CaptureMixRecord* input, float* block, uint32_t frames, uint32_t channels) noexcept {
    if (input && input->pendingAuxActive != (post != nullptr)) {
        input->pendingAuxActive = post != nullptr;
        input->pendingAux.clear();
        // The whole backlog is copied so that a frame has the same index in both buffers, which
        // the overwrite at the block's offset relies on.
        if (post) input->pendingAux.append(input->pending.data(), input->pending.frames());
    }
    for (const DspNodePtr& entry : rack) {
        DspNode* node = entry.get();
        if (!node || node->bypassed) continue;
        const int key = node->sidechainSource();
        if (key < 0 || key > 6 || uint32_t(key) == c) continue;
        const SidechainRing& ring = rings[size_t(key)];
        node->feedSidechain(ring.samples.data(), SidechainRing::kLength, ring.write);
    }
    if (!block || frames == 0 || channels == 0) return;
    runRackNodes(rack, scratch, post, block, frames, channels);
}

void runPostPersonaNode(DspNode& post, CaptureMixRecord* input, float* block, uint32_t frames,
                        uint32_t channels) noexcept {
    if (!block || frames == 0 || channels == 0) return;
    const size_t samples = size_t(frames) * channels;
    sanitizeNodeOutput(post, block, int(samples));
    if (input && input->pendingAuxActive && !input->pending.empty()) {
        const float* begin = input->pending.data();
        const size_t unread = size_t(input->pending.frames()) * channels;
        const bool inside = block >= begin && block + samples <= begin + unread;
        // A block 960 samples into a stereo backlog starts at frame 480; a block outside the
        // backlog is not saved.
        const uint32_t first = inside ? uint32_t(size_t(block - begin) / channels) : 0;
        if (inside && first + frames <= input->pendingAux.frames())
            input->pendingAux.overwrite(first, block, frames);
    }
    runDspNode(post, block, int(frames), int(channels), 48000);
}

void rollUpHostCounters(const std::vector<DspNodePtr>& rack, ChannelStrip& strip) noexcept {
    if (rack.empty()) return;
    HostCounters record;
    for (const DspNodePtr& entry : rack) {
        DspNode* node = entry.get();
        if (!node) continue;
        // Adds one per node on each pass, so the total grows with the passes: two such nodes over
        // ten passes add 20.
        if (!node->dryRing.empty()) record[kDelayLineField] += 1;
        // A delay line shorter than the node's latency cuts the dry path of
        // its bypass short: counted with the plugin hosts' clamps.
        record[kShortDelayField] += takeDelta(node->shortDelayChunks, node->shortDelaySeen);
        strip.bypassTransitions += takeDelta(node->bypassSwitches, node->bypassSwitchesSeen);
        record[kScrubbedField] += takeDelta(node->scrubbedSamples, node->scrubbedSeen) +
                                  takeDelta(node->rejectedSamples, node->rejectedSeen);
        node->collectHostCounters(record);
    }
    ++strip.processedPasses;
    for (int f = 0; f < HostCounters::kFields; ++f) strip.hostTotals[f] += record[f];
}
