#pragma once
// A report window of one declared counter group: the differences since the
// previous report, which measures ran, and the group's keys as the report
// prints them. Level thread only.
#include <string>

#include "engine/base/shared_counter.h"

template <const auto& Specs>
struct CounterWindow {
    static constexpr size_t kCount = Specs.size();
    CounterValues<kCount> values{};  // increases of totals; extremes and latest values as read
    std::array<bool, counterMeasureCount(Specs)> measured{};
    bool moved = false;  // a running total moved
};

// The window from readings taken now; moves `previous` on to them.
template <const auto& Specs>
CounterWindow<Specs> counterWindow(const CounterValues<Specs.size()>& now, CounterValues<Specs.size()>& previous) {
    CounterWindow<Specs> w;
    for (size_t i = 0; i < Specs.size(); ++i) {
        const CounterSpec& spec = Specs[i];
        const bool total = spec.kind == CounterKind::total || spec.kind == CounterKind::total32;
        w.values[i] = total ? counterIncrease(spec, previous[i], now[i]) : now[i];
        previous[i] = now[i];
        // Only running totals tell what ran: an extreme is a sample of some
        // activity that a total of its measure counts.
        const bool moved = total && w.values[i] != 0;
        w.moved = w.moved || moved;
        if (moved && spec.marksMeasure) w.measured[spec.measure] = true;
    }
    return w;
}

// " key=value" for every printed counter in table order, the first joined by
// ": " instead of a blank; "-" for a key whose measure did not run in the
// window, and for an extreme that saw no sample.
template <const auto& Specs>
void appendCounterKeys(std::string& line, const CounterWindow<Specs>& w) {
    bool first = true;
    for (size_t i = 0; i < Specs.size(); ++i) {
        const CounterSpec& spec = Specs[i];
        if (!spec.key) continue;
        line += first ? ": " : " ";
        first = false;
        line += spec.key;
        line += '=';
        const bool none = spec.kind == CounterKind::windowMin && w.values[i] == kCounterNoSample;
        line += w.measured[spec.measure] && !none ? std::to_string(w.values[i]) : std::string("-");
    }
}
