#pragma once
// What dropped where: the causes and states a drop can be given, the texts of
// a site, and the sites found by comparing two drop-watch snapshots. Level
// thread only.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/drop_site_kind.h"
#include "engine/core/meters/drop_watch_snapshot.h"

enum DropCause : uint32_t {
    kCauseNone = 0,
    kCauseEngineStart = 1,
    kCauseWake = 2,
    kCauseClockChange = 3,
    kCauseDeviceGone = 4,
    kCauseStreamOpen = 5,
    kCauseVoiceNotLive = 6,
    kCauseVoiceGoingLive = 7,
    kCauseVoiceSwitch = 8,
    kCausePluginLoad = 9,
    kCausePluginBlockSize = 10,
    kCauseBusNotWritten = 11,
};
const char* dropCauseText(uint32_t cause);

enum DropSiteState : uint32_t {
    kDropAudible = 0,
    kDropSettling = 1,
    kDropSilent = 2,
    kDropNotRecorded = 3,
    kDropSoundStopped = 4,
    kDropReportOnly = 5,
};

struct DropSite {
    uint32_t kind = 0;
    int32_t channel = -1;
    int32_t strip = -1;
    uint64_t count = 0;  // never 0
};

// One line of a report list.
struct DropEntry {
    uint32_t kind = 0;
    int32_t channel = -1;
    int32_t strip = -1;
    uint64_t count = 0;
    uint32_t state = 0;
    uint32_t cause = 0;
    uint8_t measured = 0;  // counted as recorded only because the bus was not measured
};

// "ch2->strip7", "ch2", "strip7" or empty, by what the kind names.
std::string dropSiteLabel(const DropEntry& entry);
// "zero_fill ch2->strip7 x3 (settling: stream open)".
std::string dropSiteText(const DropEntry& entry);
// The entries' texts joined with ", ".
std::string joinDropSites(const std::vector<DropEntry>& entries);

// The sites between two consecutive snapshots, in the fixed kind order.
// Appends to `out`, which the caller empties.
void diffDropSites(const DropWatchSnapshot& previous, const DropWatchSnapshot& current, std::vector<DropSite>& out);
