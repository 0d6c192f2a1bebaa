#include "engine/server/leaving_run_nodes.h"

#include <mutex>

#include "engine/base/console_line.h"
#include "engine/dsp/dsp_node.h"
#include "engine/dsp/node_factory.h"
#include "engine/server/engine_server.h"
#include "engine/server/plugin_block.h"
#include "engine/server/rack_launches.h"
#include "engine/server/rack_node_fields.h"

namespace {

const NodeStateRecord* recordOf(const std::vector<NodeStateRecord>& records, uint32_t id) {
    for (const NodeStateRecord& record : records)
        if (record.nodeId == id) return &record;
    return nullptr;
}

bool hostedById(const RunPlan& segments, uint32_t id) {
    for (const auto& segment : segments)
        for (const auto& node : segment)
            if (node.nodeId == id) return true;
    return false;
}

// One node made in the engine from its last known state; null when the factory cannot make it.
std::unique_ptr<DspNode> remake(const vocari::SegmentNodeDesc& desc, const NodeStateRecord& record) {
    std::unique_ptr<DspNode> node = makeDspNode(desc.nodeType, desc.nodeId);
    if (node) applyNodeState(*node, record);
    return node;
}

bool rebuildAsSeparateEffects(RackInMaking& c, const std::vector<vocari::SegmentNodeDesc>& remaining,
                              const std::vector<NodeStateRecord>& records) {
    AudioEngine::FreshNodes made;
    std::vector<uint32_t> editors, startedPlugins;
    std::vector<std::pair<uint32_t, WorkerProcessLink*>> links;
    bool ok = true;
    for (const auto& desc : remaining) {
        const NodeStateRecord* record = recordOf(records, desc.nodeId);
        if (!record) continue;
        std::unique_ptr<DspNode> node = remake(desc, *record);
        if (!node) {
            ok = false;
            break;
        }
        if (record->editorVisible) editors.push_back(desc.nodeId);
        if (desc.nodeType == kPluginNodeType) {
            WorkerProcessLink* link = desc.pluginRef.empty() ? nullptr : startPluginFor(c, desc);
            if (!link) {
                ok = false;
                break;
            }
            c.startedHere.push_back(link);
            startedPlugins.push_back(desc.nodeId);
            node->attachHost(link);
            links.emplace_back(desc.nodeId, link);
        }
        made.emplace_back(desc.nodeId, DspNodePtr(node.release()));
    }
    if (ok) {
        for (auto& entry : made) c.freshNodes.push_back(std::move(entry));
        c.freshLinks.insert(c.freshLinks.end(), links.begin(), links.end());
        c.editorIds.insert(c.editorIds.end(), editors.begin(), editors.end());
        return true;
    }
    std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
    for (uint32_t id : startedPlugins) c.server.pluginHost.stopRunSoft(id);
    return false;
}

bool rebuildAsOneRun(RackInMaking& c, const std::vector<vocari::SegmentNodeDesc>& remaining,
                     const std::vector<NodeStateRecord>& records) {
    std::vector<vocari::SegmentNodeDesc> kept;
    for (const auto& desc : remaining)
        if (recordOf(records, desc.nodeId)) kept.push_back(desc);
    const uint32_t key = runKeyOf(kept);
    if (kept.empty() || key == 0) return false;
    // A plugin node without a plugin ends every stretch, so it never makes one.
    for (const auto& desc : kept)
        if (desc.nodeType == kPluginNodeType && desc.pluginRef.empty()) return false;
    WorkerProcessLink* link = startSegmentFor(c, kept);
    if (!link) return false;
    c.startedHere.push_back(link);
    std::unique_ptr<DspNode> segment = makeSegmentNode(key, typesOf(kept));
    if (!segment) {
        std::lock_guard<std::mutex> hostLock(c.server.pluginHostMutex);
        c.server.pluginHost.stopRunForced(kept.front().nodeId);
        return false;
    }
    segment->attachHost(link);
    c.freshNodes.emplace_back(key, DspNodePtr(segment.release()));
    c.freshLinks.emplace_back(key, link);
    c.hostedSegments.push_back(kept);
    c.hostedLinks.push_back(link);
    printErrLine("[EngineServer] ch" + std::to_string(c.channel) + ": could not rebuild the run starting at node " +
                 std::to_string(kept.front().nodeId) + " as separate effects; kept it as one");
    return true;
}

bool isClearedPlugin(const vocari::SegmentNodeDesc& desc) {
    return desc.nodeType == kPluginNodeType && desc.pluginRef.empty();
}

// The rack planned the node into a run it could not start before its limit:
// the next rack starts that run, and no child is started for the node here.
bool waitsForItsRun(const RackInMaking& c, const vocari::SegmentNodeDesc& desc) {
    for (const RunChange& run : c.deferred)
        for (const auto& node : run.nodes)
            if (node.nodeId == desc.nodeId) return true;
    return false;
}

// The node's plugin changed after the rack was planned (an edit landed while
// its children launched): the next rack, which that edit is owed, hosts it.
bool changedSincePlanned(const RackInMaking& c, const vocari::SegmentNodeDesc& desc) {
    if (desc.nodeType != kPluginNodeType) return false;
    for (const auto& entry : c.server.rebuilds.of(c.channel).planning)
        for (const auto& node : entry)
            if (node.nodeId == desc.nodeId) return node.pluginRef != desc.pluginRef;
    return true;
}

// A stopped run describes its plugins as it hosted them; a node whose plugin
// was cleared or replaced since must not get the old one back.
void takeCurrentPlugins(AudioEngine& engine, uint32_t ch, std::vector<vocari::SegmentNodeDesc>& nodes) {
    std::lock_guard<std::mutex> lock(engine.control.engineMutex);
    for (auto& node : nodes)
        for (const NodeShadow& shadow : engine.shadowRack(int32_t(ch)))
            if (shadow.nodeId == node.nodeId) node.pluginRef = shadow.pluginText;
}

}  // namespace

bool remakeInEngine(RackInMaking& c, const vocari::SegmentNodeDesc& desc, const std::vector<NodeStateRecord>& records) {
    const NodeStateRecord* record = recordOf(records, desc.nodeId);
    if (!record) return false;
    std::unique_ptr<DspNode> node = remake(desc, *record);
    if (!node) return false;
    if (record->editorVisible) c.editorIds.push_back(desc.nodeId);
    c.freshNodes.emplace_back(desc.nodeId, DspNodePtr(node.release()));
    return true;
}

void rebuildInEngine(RackInMaking& c, const std::vector<vocari::SegmentNodeDesc>& nodes,
                     const std::vector<NodeStateRecord>& records) {
    for (const auto& desc : nodes)
        if (remakeInEngine(c, desc, records))
            printErrLine("[EngineServer] ch" + std::to_string(c.channel) + " node " + std::to_string(desc.nodeId) +
                         ": no process could host this effect; it is passing audio through");
}

void rebuildLeavingRun(RackInMaking& c, const InstalledRun& leaving) {
    std::vector<vocari::SegmentNodeDesc> remaining;
    std::vector<uint32_t> ids;
    for (const auto& node : leaving.nodes)
        if (!hostedById(c.hostedSegments, node.nodeId)) {
            remaining.push_back(node);
            ids.push_back(node.nodeId);
        }
    if (remaining.empty()) return;
    takeCurrentPlugins(c.engine, uint32_t(c.channel), remaining);
    if (ids.size() > kLinkMaxNodes) ids.resize(kLinkMaxNodes);
    std::vector<NodeStateRecord> records;
    c.engine.buildRunParamBlocks(uint32_t(c.channel), ids, records);
    // A node whose plugin was cleared passes audio through as it was asked,
    // and one whose run starts later, or a later rack hosts, does meanwhile:
    // each is made in the engine, and nothing says it could not be hosted.
    std::erase_if(remaining, [&](const vocari::SegmentNodeDesc& desc) {
        if (!isClearedPlugin(desc) && !waitsForItsRun(c, desc) && !changedSincePlanned(c, desc)) return false;
        remakeInEngine(c, desc, records);
        return true;
    });
    if (remaining.empty()) return;
    if (rebuildAsSeparateEffects(c, remaining, records)) return;
    if (rebuildAsOneRun(c, remaining, records)) return;
    rebuildInEngine(c, remaining, records);
}
