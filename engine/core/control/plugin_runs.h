#pragma once
// Stretches of a channel's rack that a plugin child can host, and the node
// state records that tell such a child what the control side last set.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/control/node_shadow.h"
#include "engine/core/control/run_record.h"
#include "engine/dsp/node_state_record.h"

struct PublishedState;

// Each stretch starts and ends with a plugin node that names a plugin; a
// sidechain node or a plugin node without one ends a stretch.
std::vector<std::vector<RunMember>> findCandidateRuns(const std::vector<NodeShadow>& shadowRack);
// Fills at most min(capacity, 32) records, one per member id the shadow holds.
int fillNodeStateRecords(const std::vector<NodeShadow>& shadowRack, const std::vector<uint32_t>& memberIds,
                         NodeStateRecord* records, int capacity);
// Mix thread: a channel's block (480 for none) and channel count (1, else 2)
// as plugin children are sized from them; a change moves the shape generation.
void publishChannelFormat(PublishedState& published, uint32_t ch, uint32_t blockFrames, uint32_t channels) noexcept;
