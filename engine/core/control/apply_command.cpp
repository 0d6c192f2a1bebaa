// The mix thread's side of the engine commands: each alternative changes the
// live state it names. Nothing here allocates or frees: inserts fit the
// racks' reserved room, and whatever leaves the live state is parked in the
// command, which is freed with its batch on another thread.
#include "engine/core/control/apply_command.h"

#include <cmath>
#include <utility>

#include "engine/core/control/node_lock_request.h"
#include "engine/core/control/rack_retirement.h"
#include "engine/core/meters/published_state.h"
#include "engine/core/mix/mix_thread_state.h"
#include "engine/core/routes/route_lifecycle.h"
#include "engine/dsp/dsp_node.h"

namespace {

using Rack = std::vector<DspNodePtr>;

DspNode* findNode(MixThreadState& mix, uint32_t ch, uint32_t id) noexcept {
    if (ch >= MixThreadState::kChannels) return nullptr;
    for (auto& node : mix.channels[ch].rack)
        if (node && node->nodeId == id) return node.get();
    return nullptr;
}

bool rackHolds(const Rack& rack, uint32_t id) noexcept {
    for (const auto& node : rack)
        if (node && node->nodeId == id) return true;
    return false;
}

// Moves rack[from] to rack[to] by rotating the entries between them, which
// neither allocates nor changes the order of the others.
void moveEntry(Rack& rack, size_t from, size_t to) noexcept {
    if (from < to) {
        for (size_t i = from; i < to; ++i) rack[i].swap(rack[i + 1]);
    } else {
        for (size_t i = from; i > to; --i) rack[i].swap(rack[i - 1]);
    }
}

// Builds the new rack in `retired`'s reserved storage from the planned ids,
// then swaps it in; `retired` ends up holding the old rack with the nodes
// that were not carried over. Returns the ids that found no node.
uint32_t adoptRack(Rack& liveRack, const std::vector<uint32_t>& ids, Rack& newNodes, Rack& retired) noexcept {
    retired.clear();
    uint32_t missing = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        DspNodePtr taken;
        if (i < newNodes.size() && newNodes[i]) {
            taken = std::move(newNodes[i]);
        } else {
            for (auto& live : liveRack)
                if (live && live->nodeId == ids[i]) {
                    taken = std::move(live);
                    break;
                }
        }
        if (!taken) {
            ++missing;
            continue;
        }
        retired.push_back(std::move(taken));  // the rebuild reserved one entry per id
    }
    liveRack.swap(retired);
    return missing;
}

struct Apply {
    CommandContext& ctx;
    MixThreadState& e;

    void operator()(EngineCommand::SetRoute& c) noexcept {
        enableRouteOnMixThread(e, c.ch, c.out, c.enabled, ctx.frames);
    }
    void operator()(EngineCommand::SetRouteGain& c) noexcept {
        if (c.ch >= MixThreadState::kChannels || c.out >= MixThreadState::kOutputs) return;
        e.routeGain.at(c.ch, c.out) = c.gain > 0.0f ? c.gain : 0.0f;  // NaN becomes 0
    }
    // 2 to 6: the setters refuse out-of-range indices before posting.
    void operator()(EngineCommand::SetVolume& c) noexcept {
        e.channels[c.ch].volume = c.volume > 0.0f ? c.volume : 0.0f;
    }
    void operator()(EngineCommand::SetOutputVolume& c) noexcept {
        e.outputGain[c.out] = c.volume > 0.0f ? c.volume : 0.0f;
    }
    void operator()(EngineCommand::SetMute& c) noexcept { e.channels[c.ch].muted = c.muted; }
    void operator()(EngineCommand::SetOutputMute& c) noexcept { e.outputMuted[c.out] = c.muted; }
    void operator()(EngineCommand::SetSolo& c) noexcept { e.channels[c.ch].soloed = c.soloed; }
    void operator()(EngineCommand::SetChannelOffset& c) noexcept {
        if (c.ch >= MixThreadState::kChannels) return;
        e.channelOffset[c.ch] = c.samples < 0 ? 0 : (c.samples > 48000 ? 48000 : c.samples);
    }
    void operator()(EngineCommand::AddNode& c) noexcept {
        if (c.ch >= MixThreadState::kChannels || !c.node) return;
        Rack& rack = e.channels[c.ch].rack;
        // Without reserved room the node stays in the command rather than
        // making the mix thread allocate.
        if (rackHolds(rack, c.node->nodeId) || rack.size() >= rack.capacity()) return;
        const int64_t size = int64_t(rack.size());
        const int64_t pos = c.listPos < 0 ? 0 : (c.listPos > size ? size : c.listPos);
        rack.push_back(std::move(c.node));
        moveEntry(rack, rack.size() - 1, size_t(pos));
        armRackEditFade(e.mixSide.rackFades[c.ch]);
    }
    void operator()(EngineCommand::RemoveNode& c) noexcept {
        if (c.ch >= MixThreadState::kChannels) return;
        Rack& rack = e.channels[c.ch].rack;
        for (size_t i = 0; i < rack.size(); ++i)
            if (rack[i] && rack[i]->nodeId == c.id) {
                moveEntry(rack, i, rack.size() - 1);
                c.node = std::move(rack.back());
                rack.pop_back();
                armRackEditFade(e.mixSide.rackFades[c.ch]);
                return;
            }
    }
    void operator()(EngineCommand::ReorderNode& c) noexcept {
        if (c.ch >= MixThreadState::kChannels) return;
        Rack& rack = e.channels[c.ch].rack;
        const int64_t size = int64_t(rack.size());
        if (c.fromIdx < 0 || c.fromIdx >= size || c.toIdx < 0 || c.toIdx >= size || c.fromIdx == c.toIdx) return;
        moveEntry(rack, size_t(c.fromIdx), size_t(c.toIdx));
    }
    void operator()(EngineCommand::SetParam& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->setParameter(int(c.paramIdx), c.value);
    }
    void operator()(EngineCommand::SetBypass& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->bypassed = c.bypassed;
    }
    void operator()(EngineCommand::SetLocked& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) requestNodeLock(*n, c.locked);
    }
    void operator()(EngineCommand::SetBand& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->setBand(int(c.bandId), c.bandType, c.frequency, c.gainDb, c.Q);
    }
    void operator()(EngineCommand::RemoveBand& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->removeBand(int(c.bandId));
    }
    void operator()(EngineCommand::SetBandParam& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->setBandParam(int(c.bandId), int(c.which), c.value);
    }
    void operator()(EngineCommand::SetBandEnabled& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->setBandEnabled(int(c.bandId), c.enabled != 0);
    }
    void operator()(EngineCommand::SetMonitorMode& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->setMonitorMode(c.mode);
    }
    void operator()(EngineCommand::AttachHost& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->attachHost(c.host);
    }
    void operator()(EngineCommand::SetEditorVisible& c) noexcept {
        if (DspNode* n = findNode(e, c.ch, c.id)) n->setEditorVisible(c.visible != 0);
    }
    void operator()(EngineCommand::AdoptRack& c) noexcept {
        if (c.ch >= MixThreadState::kChannels) return;
        const uint32_t missing = adoptRack(e.channels[c.ch].rack, c.ids, c.newNodes, c.retired);
        if (missing) ctx.published->unplacedNodes.fetch_add(missing, std::memory_order_relaxed);
        // A full ring leaves the old rack in the command, freed with the batch.
        ctx.retirement->nodeRetireRing.hand(c.retired);
    }
    void operator()(EngineCommand::GrowTelemetry& c) noexcept {
        if (ctx.gathering && c.gathering.capacity() > ctx.gathering->capacity()) ctx.gathering->swap(c.gathering);
        if (ctx.spare && c.spare.capacity() > ctx.spare->capacity()) ctx.spare->swap(c.spare);
    }
};

}  // namespace

void applyCommand(CommandContext& context, EngineCommand& command) noexcept {
    std::visit(Apply{context, *context.mix}, command.value);
}
