#pragma once
// The nodes of an installed run that the rack being made no longer hosts
// have no engine node of their own: they are made again, as separate
// effects, else as one run, else in the engine without a host.
#include <vector>

#include "engine/core/control/run_record.h"
#include "engine/server/channel_rebuilds.h"
#include "engine/server/rack_in_making.h"

// On the channel's driver, with the rack lock let go (see makeNodesAndSettle).
void rebuildLeavingRun(RackInMaking& c, const InstalledRun& leaving);
// The node made in the engine from its last known state, with no host;
// false when it has none or the factory cannot make it.
bool remakeInEngine(RackInMaking& c, const vocari::SegmentNodeDesc& desc, const std::vector<NodeStateRecord>& records);
// The same, saying for each node made that no process could host it.
void rebuildInEngine(RackInMaking& c, const std::vector<vocari::SegmentNodeDesc>& nodes,
                     const std::vector<NodeStateRecord>& records);
