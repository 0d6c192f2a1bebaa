#pragma once
// Ending many hosting children at once, as retired runs and the engine's
// shut-down need: every child is asked to leave before any is waited for,
// all share one grace period, and those still running when it has passed are
// terminated together; only then do the links free their objects. One after
// another, each child's own leaving (or its full stop wait) added up.
#include <memory>
#include <vector>

#include "engine/plugins/worker_process_link.h"

// Leaves `links` empty. No thread may still reach any of them. The grace is
// counted on the performance counter.
void endLinksTogether(std::vector<std::unique_ptr<WorkerProcessLink>>& links, DWORD graceMs);
