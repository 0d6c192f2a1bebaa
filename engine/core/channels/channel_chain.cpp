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
    const uint64_t delta = now >= seen ? now - seen : now;
    seen = now;
    return delta;
}

}  // namespace

DspNode* findPostPersonaNode(const std::vector<DspNodePtr>& rack) noexcept {
    for (auto it = rack.rbegin(); it != rack.rend(); ++it) {
        DspNode* node = it->get();
        if (!node || node->bypassed) continue;
        return node->runsAfterPersona() ? node : nullptr;
    }
    return nullptr;
}

void runChannelChain(uint32_t c, std::vector<DspNodePtr>& rack, DspNode* post,
                     const std::array<SidechainRing, 7>& rings, ChainScratch& scratch,
                     StreamState* stream, float* block, uint32_t frames, uint32_t channels) noexcept {
    if (stream && stream->pendingAuxActive != (post != nullptr)) {
        stream->pendingAuxActive = post != nullptr;
        if (post)
            stream->pendingAux.assign(stream->pending.begin(), stream->pending.end());
        else
            stream->pendingAux.clear();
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

void runPostPersonaNode(DspNode& post, StreamState* stream, float* block, uint32_t frames, uint32_t channels) noexcept {
    if (!block || frames == 0 || channels == 0) return;
    const size_t samples = size_t(frames) * channels;
    sanitizeNodeOutput(post, block, int(samples));
    if (stream && stream->pendingAuxActive && !stream->pending.empty()) {
        const float* begin = stream->pending.data();
        const bool inside = block >= begin && block + samples <= begin + stream->pending.size();
        const size_t offset = inside ? size_t(block - begin) : 0;
        if (inside && offset + samples <= stream->pendingAux.size())
            std::memcpy(stream->pendingAux.data() + offset, block, sizeof(float) * samples);
    }
    runDspNode(post, block, int(frames), int(channels), 48000);
}

void rollUpHostCounters(const std::vector<DspNodePtr>& rack, ChannelStrip& strip) noexcept {
    if (rack.empty()) return;
    HostCounters record;
    for (const DspNodePtr& entry : rack) {
        DspNode* node = entry.get();
        if (!node) continue;
        if (!node->dryRing.empty()) record[kDelayLineField] += 1;
        record[kShortDelayField] += takeDelta(node->shortDelayChunks, node->shortDelaySeen);
        record[kScrubbedField] += takeDelta(node->scrubbedSamples, node->scrubbedSeen) +
                                  takeDelta(node->rejectedSamples, node->rejectedSeen);
        node->collectHostCounters(record);
    }
    ++strip.processedPasses;
    for (int f = 0; f < HostCounters::kFields; ++f) strip.hostCounters[size_t(f)].add(record[f]);
}
