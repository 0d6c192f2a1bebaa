#pragma once
// A report window of one declared counter group: the differences since the
// previous report, which measures ran, and the group's keys as the report
// prints them. Level thread only.
#include <string>

#include "engine/base/shared_counter.h"
#include "engine/diagnostics/health_window.h"

template <const auto& Table>
struct CounterWindow {
    static constexpr size_t kCount = Table.size();
    CounterValues<kCount> values{};  // increases of totals; extremes and latest values as read
    std::array<bool, counterMeasureCount(Table)> measured{};
    bool moved = false;  // a running total moved
    double seconds = 60.0;  // the window's length, for the per-minute keys
};

// The window from readings taken now; moves `previous` on to them.
template <const auto& Table>
CounterWindow<Table> counterWindow(const CounterValues<Table.size()>& now, CounterValues<Table.size()>& previous) {
    CounterWindow<Table> w;
    for (size_t i = 0; i < Table.size(); ++i) {
        const CounterSpec& row = Table[i];
        const bool total = row.kind == CounterKind::total || row.kind == CounterKind::total32;
        w.values[i] = total ? counterIncrease(row, previous[i], now[i]) : now[i];
        previous[i] = now[i];
        // Only running totals tell what ran: an extreme is a sample of some
        // activity that a total of its measure counts.
        const bool moved = total && w.values[i] != 0;
        w.moved = w.moved || moved;
        if (moved && row.marksMeasure) w.measured[row.measure] = true;
    }
    return w;
}

// A share's part counted no higher than its whole in the window; the excess
// waits in `carries` (a cell per row) for the next window.
template <const auto& Table>
void capCounterShares(CounterWindow<Table>& w, CounterValues<Table.size()>& carries) {
    for (size_t i = 0; i < Table.size(); ++i)
        if (Table[i].form == KeyForm::shareOf) w.values[i] = cappedPart(w.values[i], w.values[Table[i].whole], carries[i]);
}

// The text row i's key shows for the window.
template <const auto& Table>
std::string counterKeyValue(const CounterWindow<Table>& w, size_t i) {
    const CounterSpec& row = Table[i];
    if (row.form == KeyForm::shareOf) return percentText(w.values[i], w.values[row.whole]);
    const bool none = row.kind == CounterKind::windowMin && w.values[i] == kCounterNoSample;
    if (!w.measured[row.measure] || none) return "-";
    if (row.form == KeyForm::perMinute) return healthFormat("%.1f", double(w.values[i]) * 60.0 / w.seconds);
    return std::to_string(w.values[i]);
}

// " key=value" for every printed counter in table order, the first joined by
// ": " instead of a blank; "-" for a key whose measure did not run in the
// window, for an extreme that saw no sample and for a share of nothing.
template <const auto& Table>
void appendCounterKeys(std::string& line, const CounterWindow<Table>& w) {
    bool first = true;
    for (size_t i = 0; i < Table.size(); ++i) {
        const CounterSpec& row = Table[i];
        if (!row.key) continue;
        line += first ? ": " : " ";
        first = false;
        line += row.key;
        line += '=';
        line += counterKeyValue(w, i);
    }
}
