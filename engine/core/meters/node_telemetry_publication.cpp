#include "engine/core/meters/node_telemetry_publication.h"

#include <algorithm>

#include "engine/base/try_lock_guard.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_records.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_runner.h"

namespace {
// Appends to the gathering vector without ever growing it. A node's record is
// read straight into the next slot; a slot whose node gave no record stays
// open for the next node (as a reused template would) and is dropped at the end.
class Gatherer {
public:
    explicit Gatherer(std::vector<NodeTelemetrySlot>& slots) noexcept : slots(slots) { slots.clear(); }

    // Where the next node writes its record; null when no slot is left.
    NodeTelemetry* nextRecord() noexcept {
        if (open) return &slots.back().telemetry;
        if (slots.size() >= slots.capacity()) return nullptr;
        open = true;
        return &slots.emplace_back().telemetry;
    }
    void keep(uint32_t channel) noexcept {
        slots.back().channel = channel;
        open = false;
    }
    bool append(uint32_t channel, const NodeTelemetry& record) noexcept {
        if (open) {
            slots.back() = NodeTelemetrySlot{channel, record};
            open = false;
            return true;
        }
        if (slots.size() >= slots.capacity()) return false;
        slots.push_back(NodeTelemetrySlot{channel, record});
        return true;
    }
    void finish() noexcept {
        if (open) slots.pop_back();
        open = false;
    }

private:
    std::vector<NodeTelemetrySlot>& slots;
    bool open = false;
};

// The node's own record; past the room it is read into `overflow` only to
// count the drop.
void gatherOwnRecord(DspNode& node, uint32_t channel, Gatherer& gatherer, NodeTelemetry& overflow,
                     uint64_t& dropped) noexcept {
    NodeTelemetry* slot = gatherer.nextRecord();
    NodeTelemetry& record = slot ? *slot : overflow;
    record.nodeId = node.nodeId;
    if (!readNodeTelemetry(node, record)) return;
    if (!slot) {
        ++dropped;
        overflow = NodeTelemetry();
        return;
    }
    record.nodeId = node.nodeId;  // the node's own snapshot may have written another
    gatherer.keep(channel);
}
}  // namespace

void publishNodeTelemetry(const MixRecords& records, std::vector<NodeTelemetrySlot>& gathering,
                          std::vector<NodeTelemetrySlot>& spare) noexcept {
    MixThreadState& mix = records.mix;
    PublishedState& published = records.published;
    Gatherer gatherer(gathering);
    NodeTelemetry overflow;
    NodeTelemetry* hosted = mix.nodeTelemetry.data();
    const int hostedRoom = int(mix.nodeTelemetry.size());
    uint64_t bypassFaults = 0;
    uint64_t dropped = 0;
    for (uint32_t ch = 0; ch < MixThreadState::kChannels; ++ch) {
        for (const DspNodePtr& node : mix.channels[ch].rack) {
            if (!node) continue;
            bypassFaults += node->shortDelayChunks + node->hostedBypassDelayShortCount();
            gatherOwnRecord(*node, ch, gatherer, overflow, dropped);
            // The count comes from a child process: never trust it past the scratch records.
            const int count = std::clamp(node->readHostedTelemetry(hosted, hostedRoom), 0, hostedRoom);
            for (int i = 0; i < count; ++i)
                if (!gatherer.append(ch, hosted[i])) ++dropped;
        }
    }
    gatherer.finish();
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
