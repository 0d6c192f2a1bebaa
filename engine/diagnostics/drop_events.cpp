/*
 * Sorts the waiting drop entries, folds the report list into a numbered event, and renders it as a
 * console line and as JSON. The report and held-back lists, the event history and the sequence
 * counter all live in the DropWatchState passed in. Sorting has to come before merging, and both
 * lists are emptied only after their texts are built.
 */
#include "engine/diagnostics/drop_events.h"

#include <algorithm>
#include <tuple>

namespace {
constexpr int64_t kReportEveryMs = 1000;

// State is the last key, so entries for the same kind, channel and strip end up side by side, as
// mergeSites needs. Entries equal on all four keys, such as two with different causes, keep their
// arrival order.
void sortEntries(std::vector<DropEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const DropEntry& a, const DropEntry& b) {
        return std::make_tuple(int64_t(a.kind), a.channel, a.strip, int64_t(a.state)) <
               std::make_tuple(int64_t(b.kind), b.channel, b.strip, int64_t(b.state));
    });
}

// One site per kind, channel and strip, whatever states its entries had.
std::vector<DropSite> mergeSites(const std::vector<DropEntry>& sorted) {
    std::vector<DropSite> sites;
    for (const DropEntry& e : sorted) {
        // Only the last site is compared, so unsorted input would leave duplicates. Two entries
        // for one site with counts 2 and 3 become a single site with count 5.
        if (!sites.empty() && sites.back().kind == e.kind && sites.back().channel == e.channel &&
            sites.back().strip == e.strip) {
            sites.back().count += e.count;
            continue;
        }
        sites.push_back(DropSite{e.kind, e.channel, e.strip, e.count});
    }
    return sites;
}
}  // namespace

const AudioDropEvent& appendDropEvent(DropWatchState& state, uint64_t engineStartUtcMs, uint64_t atUtcMs,
                                      std::vector<DropSite> sites) {
    AudioDropEvent event;
    event.engineStartUtcMs = engineStartUtcMs;
    event.seq = state.nextSeq++;
    event.atUtcMs = atUtcMs;
    event.sites = std::move(sites);
    state.history.push_back(std::move(event));
    while (state.history.size() > kKeptDropEvents) state.history.pop_front();
    // This refers to the element inside the history, which later appends can evict;
    // reportHeldBackDrops therefore stores a copy.
    return state.history.back();
}

std::string audioDropJson(const AudioDropEvent& event) {
    std::string text = R"({"type":"audio_drop","engine_start_utc_ms":)" + std::to_string(int64_t(event.engineStartUtcMs)) +
                       ",\"seq\":" + std::to_string(event.seq) +
                       ",\"at_utc_ms\":" + std::to_string(int64_t(event.atUtcMs)) + ",\"sites\":[";
    bool first = true;
    for (const DropSite& site : event.sites) {
        // An out-of-range kind uses row 0, which keeps the lookup inside the table.
        const DropKindRow& row = kDropKinds[site.kind < kDropSiteKinds ? site.kind : 0];
        if (!first) text += ',';
        first = false;
        text += std::string("{\"kind\":\"") + row.wireName + "\"";
        if (row.hasChannel) text += ",\"ch\":" + std::to_string(site.channel);
        if (row.hasStrip) text += ",\"strip\":" + std::to_string(site.strip);
        text += ",\"count\":" + std::to_string(site.count) + "}";
    }
    return text + "]}";
}

std::string audioDropConsoleLine(uint64_t seq, const std::vector<DropEntry>& report,
                                 const std::vector<DropEntry>& heldBack) {
    std::string line = "audio drop: seq=" + std::to_string(seq) + " " + joinDropSites(report);
    if (!heldBack.empty()) line += "; held back: " + joinDropSites(heldBack);
    return line;
}

HeldBackReport reportHeldBackDrops(DropWatchState& state, int64_t nowMs, uint64_t utcMs, uint64_t engineStartUtcMs) {
    DropTracker& t = state.tracker;
    HeldBackReport out;
    if (t.report.empty() && t.heldBack.empty()) return out;
    // Too early, the lists stay untouched and keep collecting. After a report at 5000, a call at
    // 5999 returns nothing and one at 6000 reports.
    if (nowMs - t.lastReportMs < kReportEveryMs) return out;
    sortEntries(t.report);
    sortEntries(t.heldBack);
    if (!t.report.empty()) {
        out.event = appendDropEvent(state, engineStartUtcMs, utcMs, mergeSites(t.report));
        out.line = audioDropConsoleLine(out.event->seq, t.report, t.heldBack);
    } else {
        // With only held-back entries no event is made, so no sequence number is used up.
        out.line = "audio drop held back: " + joinDropSites(t.heldBack);
    }
    t.report.clear();
    t.heldBack.clear();
    t.lastReportMs = nowMs;
    out.reported = true;
    return out;
}
