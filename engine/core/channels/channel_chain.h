#pragma once
// A channel's rack as the pass runs it: every node but the one that must
// follow the voice stage, with sidechain keys fed from other channels; then,
// after the voice stage, that last node, with the signal before it kept for
// the hardware outputs; and the nodes' counters rolled up per channel.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/core/channels/channel_processing.h"
#include "engine/core/control/dsp_node_ptr.h"
#include "engine/core/channels/sidechain_ring.h"

class DspNode;
struct CaptureMixRecord;

// The last non-bypassed node of the rack when it runs after the voice stage.
DspNode* findPostPersonaNode(const std::vector<DspNodePtr>& rack) noexcept;

// Keeps the input's pre-voice backlog in step with the node's presence, feeds
// sidechain keys and runs every node except `post`. Real-time: a post node's
// first appearance copies the backlog into room sized at open.
void runChannelChain(uint32_t channel, std::vector<DspNodePtr>& rack, DspNode* post,
                     const std::array<SidechainRing, 7>& rings, ChainScratch& scratch,
                     CaptureMixRecord* input, float* block, uint32_t frames, uint32_t channels) noexcept;

// The post node over the block: its input is scrubbed and, when the input
// keeps the pre-voice backlog, saved into it at the block's offset first.
void runPostPersonaNode(DspNode& post, CaptureMixRecord* input, float* block, uint32_t frames,
                        uint32_t channels) noexcept;

// Adds the rack's node counters of this pass into the channel's totals.
void rollUpHostCounters(const std::vector<DspNodePtr>& rack, ChannelStrip& strip) noexcept;
