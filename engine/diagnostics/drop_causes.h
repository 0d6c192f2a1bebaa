#pragma once
// Explains and judges the drops of one level tick: opens cause windows after
// known disturbances (engine start, wake, clock change, a device gone, a
// stream opened, a voice or plugin change, a bus nobody writes), gives every
// site a state, merges observations and moves ready ones to the report lists.
// Level thread only.
#include <vector>

#include "engine/diagnostics/drop_stream_checks.h"
#include "engine/diagnostics/stream_watch.h"

// This tick's sites; none on the first tick, which only takes the baseline.
void diffDropCounters(const DropTracker& tracker, const DropWatchSnapshot& current, std::vector<DropSite>& out);
// Updates the windows and stream flags, records every site, tidies the
// pending list and keeps the snapshot as the previous one.
void trackDropCauses(StreamWatch& watch, const DropWatchSnapshot& current, const std::vector<DropSite>& sites,
                     const RouteMatrix* routes);
// True, with the cause, when a cause explains the site.
bool dropSiteCause(const StreamWatch& watch, const DropWatchSnapshot& current, const DropSite& site, uint32_t& cause);
// The state of a site no cause explains, and whether it counted as recorded
// only because its bus was not measured.
uint32_t dropSiteState(const DropTracker& tracker, const DropWatchSnapshot& current, const DropSite& site,
                       const RouteMatrix* routes, uint8_t& measured);
// Adds one site to the pending list.
void dropWatchRecord(StreamWatch& watch, const DropWatchSnapshot& current, const DropSite& site,
                     const RouteMatrix* routes);
// Moves the records that are ready to the report and held-back lists.
void updatePendingDropSites(StreamWatch& watch, const DropWatchSnapshot& current);
