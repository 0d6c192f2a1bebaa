// The control side of rack edits. Nodes are made and refused here, on the
// calling thread; the mix thread only ever receives nodes that fit the room
// already reserved for them, and a rack that outgrows its room is replaced
// whole by a rebuild that arrives with the bigger rack allocated.
#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/core/audio_engine.h"
#include "engine/core/control/node_lock_request.h"
#include "engine/dsp/node_factory.h"

namespace {
// Room a rebuilt rack keeps beyond its nodes, so the next edits insert in place.
constexpr size_t kRackGrowthRoom = 32;
// A run's segment node may publish this many telemetry records besides its own.
constexpr uint64_t kRunTelemetryRecords = 33;

bool findShadowChannel(const std::array<std::vector<NodeShadow>, AudioEngine::kChannels>& racks, uint32_t nodeId,
                       uint32_t& channel) {
    for (uint32_t ch = 0; ch < racks.size(); ++ch)
        for (const NodeShadow& record : racks[ch])
            if (record.nodeId == nodeId) {
                channel = ch;
                return true;
            }
    return false;
}

const RunRecord* runHolding(const std::vector<RunRecord>& runs, uint32_t nodeId) {
    for (const RunRecord& run : runs)
        if (std::find(run.memberIds.begin(), run.memberIds.end(), nodeId) != run.memberIds.end()) return &run;
    return nullptr;
}

// The ids of the live rack as the shadow and the runs describe it: a run's
// segment stands once, where the run's first member stands.
std::vector<uint32_t> plannedIds(const std::vector<NodeShadow>& shadow, const std::vector<RunRecord>& runs) {
    std::vector<uint32_t> ids;
    ids.reserve(shadow.size());
    std::vector<const RunRecord*> placedRuns;
    for (const NodeShadow& record : shadow) {
        const RunRecord* run = runHolding(runs, record.nodeId);
        if (!run) {
            ids.push_back(record.nodeId);
            continue;
        }
        if (std::find(placedRuns.begin(), placedRuns.end(), run) != placedRuns.end()) continue;
        placedRuns.push_back(run);
        ids.push_back(run->runNodeId);
    }
    return ids;
}
}  // namespace

const std::vector<NodeShadow>& AudioEngine::shadowRack(int32_t ch) const {
    static const std::vector<NodeShadow> empty;
    if (ch < 0 || ch >= int32_t(kChannels)) return empty;
    return control.shadowRacks[size_t(ch)];
}

void AudioEngine::addDspNode(int32_t ch, uint16_t nodeType, uint32_t nodeId, int32_t listPos, bool locked) {
    if (ch < 0 || ch >= int32_t(kChannels)) return;
    const uint32_t c = uint32_t(ch);
    std::unique_ptr<DspNode> made = makeDspNode(nodeType, nodeId);
    if (!made) {
        std::fprintf(stderr,
                     "[AudioEngine] addDspNode ch%d nodeId=%u type=%u \xE2\x80\x94 makeDspNode returned nullptr"
                     " (unsupported type)\n",
                     ch, nodeId, unsigned(nodeType));
        return;
    }
    DspNodePtr node(made.release());
    requestNodeLock(*node, uint8_t(locked));

    std::lock_guard<std::mutex> lock(control.engineMutex);
    uint32_t holder = 0;
    if (findShadowChannel(control.shadowRacks, nodeId, holder)) {
        std::fprintf(stderr,
                     "[AudioEngine] addDspNode ch%d nodeId=%u -- the record already holds that id on channel %u;"
                     " refused rather than duplicated\n",
                     ch, nodeId, holder);
        return;  // the node is destroyed here, off the mix thread
    }

    std::vector<NodeShadow>& shadow = control.shadowRacks[c];
    const int64_t size = int64_t(shadow.size());
    const int64_t pos = std::clamp<int64_t>(listPos, 0, size);
    NodeShadow record;
    record.nodeId = nodeId;
    record.nodeType = nodeType;
    record.locked = uint8_t(locked);
    shadow.reserve(shadow.size() + 1);
    shadow.insert(shadow.begin() + pos, std::move(record));

    // When the live rack cannot follow, the shadow must not describe a node
    // that never arrives there.
    try {
        if (shadow.size() <= control.rackCapacity[c]) {
            reserveTelemetryCapacity();
            control.commands.emplace_back(EngineCommand::AddNode{c, listPos, std::move(node)});
        } else {
            FreshNodes fresh;
            fresh.emplace_back(nodeId, std::move(node));
            rebuildRack(c, fresh, shadow.size() + kRackGrowthRoom);
        }
    } catch (...) {
        shadow.erase(shadow.begin() + pos);
        throw;
    }
}

void AudioEngine::removeDspNode(int32_t ch, uint32_t nodeId) {
    if (ch < 0 || ch >= int32_t(kChannels)) return;
    const uint32_t c = uint32_t(ch);
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::RemoveNode{c, nodeId, nullptr});
    std::vector<NodeShadow>& shadow = control.shadowRacks[c];
    const auto it =
        std::find_if(shadow.begin(), shadow.end(), [&](const NodeShadow& record) { return record.nodeId == nodeId; });
    if (it != shadow.end()) shadow.erase(it);
}

void AudioEngine::reorderDspNode(uint32_t ch, int32_t fromIdx, int32_t toIdx) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    control.commands.emplace_back(EngineCommand::ReorderNode{ch, fromIdx, toIdx});
    std::vector<NodeShadow>& shadow = control.shadowRacks[ch];
    const int64_t size = int64_t(shadow.size());
    if (fromIdx < 0 || fromIdx >= size || toIdx < 0 || toIdx >= size || fromIdx == toIdx) return;
    const auto from = shadow.begin() + fromIdx, to = shadow.begin() + toIdx;
    if (fromIdx < toIdx)
        std::rotate(from, from + 1, to + 1);
    else
        std::rotate(to, from, from + 1);
}

void AudioEngine::rebuildRack(uint32_t ch, FreshNodes& freshNodes, size_t minCapacity) {
    if (ch >= kChannels) return;
    reserveTelemetryCapacity();
    EngineCommand::AdoptRack adopt{ch, plannedIds(control.shadowRacks[ch], control.runs[ch]), {}, {}};
    adopt.newNodes.resize(adopt.ids.size());
    for (size_t i = 0; i < adopt.ids.size(); ++i)
        for (auto& [id, node] : freshNodes)
            if (node && id == adopt.ids[i]) {
                adopt.newNodes[i] = std::move(node);
                break;
            }
    adopt.retired.reserve(std::max(adopt.ids.size(), minCapacity));
    const size_t capacity = adopt.retired.capacity();
    // Posting can fail only before the command takes the vectors; the fresh
    // nodes it took then go with it, and the capacity record stays as it was.
    control.commands.emplace_back(std::move(adopt));
    control.rackCapacity[ch] = capacity;
}

void AudioEngine::reserveTelemetryCapacity() {
    uint64_t need = 0;
    for (uint32_t ch = 0; ch < kChannels; ++ch)
        need += control.shadowRacks[ch].size() + kRunTelemetryRecords * control.runs[ch].size();
    if (need <= control.telemetryCapacity) return;
    const uint64_t newCapacity = std::max(need, 2 * control.telemetryCapacity);
    EngineCommand::GrowTelemetry grow;
    grow.gathering.reserve(newCapacity);
    grow.spare.reserve(newCapacity);
    control.commands.emplace_back(std::move(grow));
    control.telemetryCapacity = newCapacity;
}
