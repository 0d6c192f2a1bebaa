/*
 * Applies one settings record to a node through its setters: bypass, lock and monitor mode first,
 * then parameters, then bands.
 */
#include "engine/dsp/node_state_record.h"

#include <algorithm>

#include "engine/dsp/node_runner.h"

void applyNodeState(DspNode& node, const NodeStateRecord& record) {
    node.bypassed = record.bypassed != 0 ? 1 : 0;
    requestNodeLock(node, record.locked != 0);
    node.setMonitorMode(static_cast<int>(record.monitorMode));

    // Counts come from another process's memory: never trust them past the arrays.
    const uint32_t params = std::min(record.paramCount, NodeStateRecord::kMaxParams);
    // Both the count and the mask must admit a parameter: with paramCount 2 and paramMask 5, only
    // parameter 0 is set, because bit 2 lies past the count.
    for (uint32_t i = 0; i < params; ++i)
        if (record.paramMask & (uint64_t{1} << i)) node.setParameter(static_cast<int>(i), record.params[i]);

    const uint32_t bands = std::min(record.bandCount, NodeStateRecord::kMaxBands);
    int kept[NodeStateRecord::kMaxBands];
    int keptCount = 0;
    // Collects the ids of the present bands so that retainBands gets the full list before the loop
    // below sets them; with none present it gets a count of zero.
    for (uint32_t b = 0; b < bands; ++b)
        if (record.bands[b].present) kept[keptCount++] = static_cast<int>(record.bands[b].bandId);
    node.retainBands(kept, keptCount);
    for (uint32_t b = 0; b < bands; ++b) {
        const NodeStateBand& band = record.bands[b];
        if (!band.present) continue;
        const int id = static_cast<int>(band.bandId);
        node.setBand(id, static_cast<int>(band.bandType), band.frequencyHz, band.gainDb, band.q);
        node.setBandParam(id, 0, band.frequencyHz);
        node.setBandParam(id, 1, band.gainDb);
        node.setBandParam(id, 2, band.q);
        node.setBandParam(id, 3, band.bandType);
        node.setBandEnabled(id, band.enabled != 0);
    }
}
