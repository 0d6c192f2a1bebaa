#include "engine/core/meters/node_telemetry_publication.h"

#include <algorithm>

#include "engine/base/try_lock_guard.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_runner.h"

namespace {
// Never grows the vector: a full one refuses the record.
bool appendSlot(std::vector<NodeTelemetrySlot>& slots, uint32_t channel, const NodeTelemetry& record) noexcept {
    if (slots.size() >= slots.capacity()) return false;
    slots.push_back(NodeTelemetrySlot{channel, record});
    return true;
}
}  // namespace

void publishNodeTelemetry(const MixRecords& records, std::vector<NodeTelemetrySlot>& gathering,
                          std::vector<NodeTelemetrySlot>& spare) noexcept {
    MixThreadState& mix = records.mix;
    PublishedState& published = records.published;
    gathering.clear();
    NodeTelemetry record;
    NodeTelemetry* hosted = mix.nodeTelemetry.data();
    const int hostedRoom = int(mix.nodeTelemetry.size());
    uint64_t bypassFaults = 0;
    uint64_t dropped = 0;
    for (uint32_t ch = 0; ch < MixThreadState::kChannels; ++ch) {
        for (const DspNodePtr& node : mix.channels[ch].rack) {
            if (!node) continue;
            record.nodeId = node->nodeId;
            bypassFaults += node->shortDelayChunks + node->hostedBypassDelayShortCount();
            if (readNodeTelemetry(*node, record)) {
                record.nodeId = node->nodeId;  // the node's own snapshot may have written another
                if (!appendSlot(gathering, ch, record)) ++dropped;
                record = NodeTelemetry();
            }
            // The count comes from a child process: never trust it past the scratch records.
            const int count = std::clamp(node->readHostedTelemetry(hosted, hostedRoom), 0, hostedRoom);
            for (int i = 0; i < count; ++i)
                if (!appendSlot(gathering, ch, hosted[i])) ++dropped;
        }
    }
    published.bypassShortBlocks.store(bypassFaults, std::memory_order_relaxed);
    if (dropped) published.health.mix.telemetryDrops.add(dropped);

    tryLockGuard lock(published.statusMutex);
    if (!lock) {
        // What was gathered is dropped with the next pass's clear; the level
        // thread keeps the list published before.
        published.health.mix.statusPublishMisses.add(1);
        return;
    }
    // A grown spare enters circulation in the published place first, so the
    // gathering vector the thread keeps is the larger of the two after the swap.
    if (published.publishedTelemetry.capacity() < spare.capacity()) published.publishedTelemetry.swap(spare);
    gathering.swap(published.publishedTelemetry);
}
