#pragma once
// A counter the audio path shares with other threads, declared once. A group
// of counters is an enum of indices plus one constexpr table of CounterSpec
// rows in the report's key order; the writer's block, the published values,
// the report window's differences and "-" rule, the report keys, the levels
// members and the drop watch's inputs are all taken from that table, so a
// reader can only name a counter that has a declared writer.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// The one thread that writes a counter; everybody else reads its mirror.
enum class CounterWriter : uint8_t { mix, drain, device, asio, persona };

enum class CounterKind : uint8_t {
    total,      // running total; a window shows its increase
    total32,    // running total read modulo 2^32; a window's increase wraps
    windowMin,  // least sample of the report window, kCounterNoSample while none came
    windowMax,  // greatest sample of the report window, 0 while none came
    latest,     // the last sample; a window shows it as it stands
};

// How a report key shows its counter's window value.
enum class KeyForm : uint8_t {
    count,      // the value, or "-" while its measure did not run
    shareOf,    // the percent it is of the row named by `whole`; "-" while that moved by nothing
    perMinute,  // the increase scaled to a minute of the window, "%.1f", or "-" as a count
};

constexpr uint64_t kCounterNoSample = 0xFFFFFFFFu;
constexpr int8_t kNoDropKind = -1;

struct CounterSpec {
    const char* key;  // the report's key; nullptr for activity that only decides "-"
    CounterWriter writer;
    CounterKind kind;
    // Counters of one measure print numbers once any running total of that
    // measure moved in the window, and "-" otherwise.
    uint8_t measure = 0;
    bool marksMeasure = true;  // false: it can move without its measure having run
    const char* levelsMember = nullptr;  // the levels member that sums it over the group's cells
    int8_t dropKind = kNoDropKind;       // the drop-site kind whose count it feeds
    KeyForm form = KeyForm::count;
    uint8_t whole = 0;  // the row a share is a part of
};

// Short names the declaration tables are written with.
namespace counter_rows {
constexpr auto M = CounterWriter::mix;
constexpr auto T = CounterKind::total;
}  // namespace counter_rows

template <size_t N>
using CounterValues = std::array<uint64_t, N>;

template <size_t N>
constexpr size_t counterMeasureCount(const std::array<CounterSpec, N>& rows) {
    size_t most = 0;
    for (const CounterSpec& s : rows) most = s.measure + 1u > most ? s.measure + 1u : most;
    return most;
}

// How far a running total moved between two readings; a total that went
// backwards was restarted, so all of it is new. Extremes and latest values
// do not move.
constexpr uint64_t counterIncrease(const CounterSpec& row, uint64_t previous, uint64_t now) noexcept {
    switch (row.kind) {
    case CounterKind::total:
        return now >= previous ? now - previous : now;
    case CounterKind::total32:
        return uint32_t(uint32_t(now) - uint32_t(previous));
    default:
        return 0;
    }
}

// The increase of every counter of a cell that feeds drop kind `kind`.
template <size_t N>
constexpr uint64_t dropKindIncrease(const std::array<CounterSpec, N>& rows, const CounterValues<N>& previous,
                                    const CounterValues<N>& now, int8_t kind) noexcept {
    uint64_t sum = 0;
    for (size_t i = 0; i < N; ++i)
        if (rows[i].dropKind == kind) sum += counterIncrease(rows[i], previous[i], now[i]);
    return sum;
}

// One cell's counters (a route's, a strip's): the writer keeps its own values
// and mirrors each change with a relaxed store, so readers never race it.
template <const auto& Table>
class CounterBlock {
public:
    static constexpr size_t kCount = Table.size();

    CounterBlock() noexcept { restartWindow(); }

    void add(size_t i, uint64_t n) noexcept { store(i, value_[i] + n); }
    // A sample of a window extreme or of a latest value, by the counter's kind.
    void sample(size_t i, uint64_t v) noexcept {
        switch (Table[i].kind) {
        case CounterKind::windowMin:
            if (v < value_[i]) store(i, v);
            break;
        case CounterKind::windowMax:
            if (v > value_[i]) store(i, v);
            break;
        default:
            store(i, v);
        }
    }
    // Writer only: a new report window starts with no extremes.
    void restartWindow() noexcept {
        for (size_t i = 0; i < kCount; ++i) {
            if (Table[i].kind == CounterKind::windowMin) store(i, kCounterNoSample);
            if (Table[i].kind == CounterKind::windowMax) store(i, 0);
        }
    }
    // Writer only: two cells trade their counts (a stream moving between channels).
    void swapWith(CounterBlock& other) noexcept {
        for (size_t i = 0; i < kCount; ++i) {
            const uint64_t mine = value_[i];
            store(i, other.value_[i]);
            other.store(i, mine);
        }
    }
    uint64_t own(size_t i) const noexcept { return value_[i]; }
    uint64_t read(size_t i) const noexcept { return mirror_[i].load(std::memory_order_relaxed); }
    CounterValues<kCount> readAll() const noexcept {
        CounterValues<kCount> out{};
        for (size_t i = 0; i < kCount; ++i) out[i] = read(i);
        return out;
    }

private:
    void store(size_t i, uint64_t v) noexcept {
        value_[i] = v;
        mirror_[i].store(v, std::memory_order_relaxed);
    }

    std::array<uint64_t, kCount> value_{};
    std::array<std::atomic<uint64_t>, kCount> mirror_{};
};
