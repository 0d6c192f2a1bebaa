#pragma once
// Reading a hosting child's window reports out of the link header's ring of
// eight, which the child may be rewriting while the engine copies it.
#include <cstdint>
#include <vector>

#include "engine/plugins/worker_link_layout.h"

// The reports written since `cursor`, oldest first: at most the seven newest,
// the others counted in `lost`. `cursor` moves to the count read first.
void readWindowReportRing(const LinkHeader& header, uint32_t& cursor, std::vector<WindowReport>& out,
                          uint32_t& lost);

// Drops from the front of a copy that began at report `first` every report
// whose entry the child may have rewritten before the count read
// `countAfter`; returns how many it dropped.
uint32_t dropRewrittenReports(std::vector<WindowReport>& copy, uint32_t first, uint32_t countAfter);
