/*
 * Finds the stretches of a rack that one plugin child can host and keeps those children told of
 * their members' state. Candidates come from the shadow rack; setRackFromServer stores the runs it
 * is given and posts a rebuild, after which pushRunState turns shadow nodes into records and sends
 * them over the run's link. syncClosedEditors carries news the other way, from a child's editor
 * mask to setPluginEditorVisible. Racks and runs are shared under the engine mutex, while block
 * and channel counts pass through atomics.
 */
#include "engine/core/control/plugin_runs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/core/audio_engine.h"
#include "engine/dsp/hosted/plugin_process_link.h"

namespace {

constexpr uint16_t kSidechainEq = 40, kPluginNode = 41, kSidechainCompressor = 43;
constexpr int kMaxRunRecords = 32;

void resetRecord(NodeStateRecord& record) {
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    // Bands beyond bandCount therefore read as enabled, although the rest of the record is zero.
    for (NodeStateBand& band : record.bands) band.enabled = 1;
}

void fillRecord(const NodeShadow& node, NodeStateRecord& record) {
    resetRecord(record);
    record.nodeId = node.nodeId;
    record.bypassed = node.bypassed;
    record.locked = node.locked;
    record.editorVisible = node.editorVisible ? 1 : 0;
    // A negative mode becomes 0 first, since -1 cast to unsigned would be 4294967295.
    record.monitorMode = node.monitorMode < 0 ? 0 : uint32_t(node.monitorMode);
    record.paramCount = uint32_t(std::min<size_t>(node.params.size(), NodeStateRecord::kMaxParams));
    // An unset parameter keeps value 0 with its mask bit clear, which tells it apart from one set
    // to 0. Parameters {0.5, NaN, 2} give paramCount 3 and paramMask 5. The mask has 64 bits, so
    // kMaxParams must not exceed that.
    for (uint32_t i = 0; i < record.paramCount; ++i)
        if (!std::isnan(node.params[i])) {
            record.params[i] = node.params[i];
            record.paramMask |= uint64_t{1} << i;
        }
    record.bandCount = uint32_t(std::min<size_t>(node.bands.size(), NodeStateRecord::kMaxBands));
    for (uint32_t k = 0; k < record.bandCount; ++k) {
        const ShadowBand& from = node.bands[k];
        NodeStateBand& to = record.bands[k];
        to = {from.bandId, 1, from.enabled, float(from.bandType), from.frequency, from.gainDb, from.Q};
    }
}

const NodeShadow* findShadow(const std::vector<NodeShadow>& rack, uint32_t nodeId) {
    for (const NodeShadow& node : rack)
        if (node.nodeId == nodeId) return &node;
    return nullptr;
}

RunMember memberOf(const NodeShadow& node) {
    return {node.nodeId, node.nodeType, node.bypassed, node.pluginText, node.locked};
}

}  // namespace

std::vector<std::vector<RunMember>> findCandidateRuns(const std::vector<NodeShadow>& shadowRack) {
    std::vector<std::vector<RunMember>> groups;
    // Both are indices of plugin nodes, or -1 while no stretch is open. Only plugin nodes move
    // last, so other nodes are kept between two plugins but dropped at the ends: types 7, 41, 7,
    // 41, 7 give one run, indices 1 to 3.
    int first = -1, last = -1;
    const auto close = [&] {
        if (first >= 0) {
            std::vector<RunMember> group;
            for (int i = first; i <= last; ++i) group.push_back(memberOf(shadowRack[size_t(i)]));
            if (!group.empty()) groups.push_back(std::move(group));
        }
        first = last = -1;
    };
    for (size_t i = 0; i < shadowRack.size(); ++i) {
        const NodeShadow& node = shadowRack[i];
        if (node.nodeType == kSidechainEq || node.nodeType == kSidechainCompressor) {
            close();
        } else if (node.nodeType == kPluginNode) {
            if (node.pluginText.empty()) {
                close();
                continue;
            }
            if (first < 0) first = int(i);
            last = int(i);
        }
    }
    // A stretch that reaches the end of the rack has no later node to close it.
    close();
    return groups;
}

int fillNodeStateRecords(const std::vector<NodeShadow>& shadowRack, const std::vector<uint32_t>& memberIds,
                         NodeStateRecord* records, int capacity) {
    if (!records || capacity < 1) return 0;
    int count = 0;
    // An id the shadow lacks is skipped without leaving a gap, so a record's position can differ
    // from its member's: ids 4, 9, 6 with 9 missing give records for 4 and 6, and the result is 2.
    for (uint32_t id : memberIds) {
        if (count >= capacity || count >= kMaxRunRecords) break;
        if (const NodeShadow* node = findShadow(shadowRack, id)) fillRecord(*node, records[count++]);
    }
    return count;
}

std::vector<std::vector<RunMember>> AudioEngine::candidateRuns(uint32_t ch) {
    if (ch >= kChannels) return {};
    std::lock_guard<std::mutex> lock(control.engineMutex);
    return findCandidateRuns(control.shadowRacks[ch]);
}

bool AudioEngine::runsEmpty(uint32_t ch) {
    if (ch >= kChannels) return true;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    return control.runs[ch].empty();
}

bool AudioEngine::rackIsEmpty(uint32_t ch) {
    if (ch >= kChannels) return true;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    return control.shadowRacks[ch].empty();
}

void AudioEngine::setRackFromServer(uint32_t ch, std::vector<RunRecord> runs, FreshNodes freshNodes) {
    if (ch >= kChannels) return;
    std::lock_guard<std::mutex> lock(control.engineMutex);
    // The runs go in before the rebuild, because rebuildRack plans the live ids from them.
    control.runs[ch] = std::move(runs);
    rebuildRack(ch, freshNodes, kMaxRunRecords);
    published.rackShapeGeneration.fetch_add(1, std::memory_order_acq_rel);
    // What the rebuild did not take is freed on leaving, off the mix thread.
}

void AudioEngine::buildRunParamBlocks(uint32_t ch, const std::vector<uint32_t>& memberIds,
                                      std::vector<NodeStateRecord>& records) {
    records.clear();
    if (ch >= kChannels || memberIds.empty()) return;
    // Sized before the lock is taken, so the allocation does not hold the mutex, then cut to what
    // was filled: 40 members leave at most 32 records.
    records.resize(memberIds.size());
    std::lock_guard<std::mutex> lock(control.engineMutex);
    const int n = fillNodeStateRecords(control.shadowRacks[ch], memberIds, records.data(), int(records.size()));
    records.resize(size_t(n));
}

// The caller must hold the engine mutex, as refreshRunNode does; it guards the rack, the runs and
// the shared scratch buffer. The whole run is sent, not just the node that changed.
void AudioEngine::pushRunState(uint32_t ch, uint32_t nodeId) {
    if (ch >= kChannels) return;
    const RunRecord* run = nullptr;
    for (const RunRecord& r : control.runs[ch])
        if (std::find(r.memberIds.begin(), r.memberIds.end(), nodeId) != r.memberIds.end()) {
            run = &r;
            break;
        }
    if (!run || !run->link) return;
    if (control.stateScratch.size() < size_t(kMaxRunRecords)) control.stateScratch.resize(kMaxRunRecords);
    const int n = fillNodeStateRecords(control.shadowRacks[ch], run->memberIds, control.stateScratch.data(),
                                       kMaxRunRecords);
    if (n < 1) return;
    // The id list still includes members without a record, so it can be longer than n.
    run->link->postSegmentParams(control.stateScratch.data(), n, run->memberIds.data(),
                                 int(std::min<size_t>(run->memberIds.size(), kMaxRunRecords)));
}

void AudioEngine::refreshRunNode(uint32_t ch, uint32_t nodeId) {
    std::lock_guard<std::mutex> lock(control.engineMutex);
    pushRunState(ch, nodeId);
}

void AudioEngine::syncClosedEditors() {
    // Holds ids rather than pointers, because the racks may change between releasing the lock and
    // the calls below.
    std::vector<std::pair<uint32_t, uint32_t>> closed;
    {
        std::lock_guard<std::mutex> lock(control.engineMutex);
        for (uint32_t ch = 0; ch < kChannels; ++ch)
            for (const RunRecord& run : control.runs[ch]) {
                // A child that has not taken the newest state may not have
                // opened an editor just asked for: it is not taken for closed.
                if (!run.link || !run.link->segmentParamsApplied()) continue;
                const uint32_t mask = run.link->segmentEditorOpenMask();
                const size_t members = std::min<size_t>(run.memberIds.size(), kMaxRunRecords);
                for (size_t i = 0; i < members; ++i) {
                    const NodeShadow* node = findShadow(control.shadowRacks[ch], run.memberIds[i]);
                    // Bit i belongs to member i, and the cap of 32 keeps the shift within the
                    // mask. With members 4 and 9 and mask 1, node 9 counts as closed if the shadow
                    // still shows its editor.
                    if (node && node->editorVisible && (mask & (1u << i)) == 0) closed.emplace_back(ch, node->nodeId);
                }
            }
    }
    for (const auto& [ch, id] : closed) setPluginEditorVisible(ch, id, false);
}

uint32_t AudioEngine::channelBlockFrames(uint32_t ch) const {
    return ch < kChannels ? published.channelBlockFrames[ch].load(std::memory_order_acquire) : 0;
}

uint32_t AudioEngine::channelPluginChannels(uint32_t ch) const {
    return ch < kChannels ? published.channelPluginChannels[ch].load(std::memory_order_acquire) : 0;
}

void publishChannelFormat(PublishedState& published, uint32_t ch, uint32_t blockFrames, uint32_t channels) noexcept {
    if (ch >= AudioEngine::kChannels) return;
    const uint32_t frames = blockFrames < 1 ? 480 : blockFrames;
    const uint32_t count = channels == 1 ? 1 : 2;
    // Both exchanges run before the test, so a changed block size cannot short-circuit the channel
    // count's store. The generation moves last, once even if both changed, so a reader that
    // acquires the new generation also sees the new values. Input (0, 6) stores 480 and 2;
    // repeating it leaves the generation alone.
    const bool changed = published.channelBlockFrames[ch].exchange(frames, std::memory_order_acq_rel) != frames;
    const bool recounted = published.channelPluginChannels[ch].exchange(count, std::memory_order_acq_rel) != count;
    if (changed || recounted) published.rackShapeGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void AudioEngine::publishChannelFormat(uint32_t ch, uint32_t blockFrames, uint32_t channels) noexcept {
    ::publishChannelFormat(published, ch, blockFrames, channels);
}
