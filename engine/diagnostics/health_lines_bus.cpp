/*
 * Builds the text of the bus lines and of the ASIO host line from values that are already window
 * differences. Each function is stateless: it first derives which groups of values were measured,
 * then appends key and value pairs in a fixed order. The v2 lines judge this from the counters
 * themselves, while the plain bus line is told by its caller and by negative listener values.
 */
#include "engine/diagnostics/health_lines_bus.h"

#include <cstdio>

#include "engine/diagnostics/health_window.h"

namespace {

// A code other than these two, such as the 0 that stands before any write, reads as "-" even when
// the path is known.
std::string pathText(const BusV2Window& w) {
    if (!w.pathKnown) return "-";
    if (w.pathCode == 0x808) return "0x808";
    if (w.pathCode == 0x801) return "0x801";
    return "-";
}

// The result is cut at 511 characters, and a format failure gives an empty string. The arguments
// must match the format exactly, because the parameter pack hides them from the compiler's usual
// format checks.
std::string formatted512(const char* format, auto... values) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, format, values...);
    return n < 0 ? std::string() : std::string(buf);
}

}  // namespace

std::string healthLineBus(uint32_t bus, uint64_t writeFails, bool active, double writeMaxMs, double wakeToWriteMaxMs,
                          double chunkAgeMaxMs, double framesPerSecond, uint64_t limiterPart, uint64_t limiterTotal,
                          int32_t listeners, int32_t listenersCapturing, int32_t listenersAny) {
    // A negative open-session count marks the whole poll as missing, so it also suppresses the
    // capturing and any values, whatever they hold.
    const bool polled = listeners >= 0;
    std::string line = "health 60s bus " + std::to_string(bus);
    line += ": write_fails=" + measuredOr(active, u64Text(writeFails));
    line += " write_max_ms=" + measuredOr(active, healthFormat("%.2f", writeMaxMs));
    line += " wake_to_write_max_ms=" + measuredOr(active, healthFormat("%.2f", wakeToWriteMaxMs));
    line += " chunk_age_max_ms=" + measuredOr(active, healthFormat("%.2f", chunkAgeMaxMs));
    line += " frames_per_s=" + measuredOr(active, healthFormat("%.0f", framesPerSecond));
    line += " limiter_engaged_pct=" + percentText(limiterPart, limiterTotal);
    line += " listeners=" + measuredOr(polled, std::to_string(listeners));
    line += " listeners_capturing=" + measuredOr(polled && listenersCapturing >= 0, std::to_string(listenersCapturing));
    // Only presence is reported here: a count of 3 prints as 1.
    line += " listeners_any=" + measuredOr(polled && listenersAny >= 0, listenersAny > 0 ? "1" : "0");
    return line;
}

std::string healthLineBusV2(const BusV2Window& w) {
    const bool attempted = w.attempts != 0;
    // Does not look at attempts, so answers counted in a window without a new attempt are still
    // shown.
    const bool answered =
        w.ok != 0 || w.notOk != 0 || w.stampedOk != 0 || w.dueNotApplied != 0 || w.dueSplice != 0 || w.lateDropBytes != 0;
    std::string line = "health 60s bus " + std::to_string(w.bus) + " v2: path=" + pathText(w);
    line += " v2_ok=" + measuredOr(attempted, u64Text(w.ok));
    line += " not_ok=" + measuredOr(attempted, u64Text(w.notOk));
    // The outcome is the latest reading and not a difference, so it is shown only when a write of
    // this window was refused; otherwise an old outcome would look current.
    line += " last_outcome=" + measuredOr(attempted && w.notOk != 0, u64Text(w.lastOutcome));
    line += " ahead_of_horizon=" + measuredOr(attempted, u64Text(w.aheadOfHorizon));
    line += " v2_io_fails=" + measuredOr(attempted, u64Text(w.ioFails));
    line += " stamped_ok=" + measuredOr(answered, u64Text(w.stampedOk));
    line += " due_not_applied=" + measuredOr(answered, u64Text(w.dueNotApplied));
    line += " due_splice=" + measuredOr(answered, u64Text(w.dueSplice));
    line += " late_drop_bytes=" + measuredOr(answered, u64Text(w.lateDropBytes));
    // Like the last outcome this is a latest value, tied to its own count of errors in the window.
    // It is signed, hence to_string and not u64Text.
    line += " due_error_bytes_last=" + measuredOr(w.dueErrorCount != 0, std::to_string((long long)w.dueErrorLast));
    return line;
}

std::string healthLineBusV2Splice(const BusV2Window& w) {
    // One non-zero counter is enough to show the three values, so a zero beside it is a real zero.
    const bool measured = w.ok != 0 || w.aheadDropBytes != 0 || w.gapBytes != 0 || w.reanchors != 0;
    std::string line = "health 60s bus " + std::to_string(w.bus);
    line += " v2 splice: ahead_drop_bytes=" + measuredOr(measured, u64Text(w.aheadDropBytes));
    line += " gap_bytes=" + measuredOr(measured, u64Text(w.gapBytes));
    line += " reanchors=" + measuredOr(measured, u64Text(w.reanchors));
    return line;
}

std::string healthLineAsio(const AsioWindow& w) {
    const auto& d = w.deltas;
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    auto u = [&](size_t i) { return (unsigned long long)d[i]; };
    const double seconds = w.seconds > 0.0 ? w.seconds : 0.0;
    // 120 folds in 60 seconds print as 2.00; a length of zero or less gives 0 for both rates.
    const double foldsPerS = seconds > 0.0 ? double(d[9]) / seconds : 0.0;
    // Both kinds of trim count: 20 by dwell and 10 by cap in 60 seconds give 0.50.
    const double trimsPerS = seconds > 0.0 ? double(d[10] + d[11]) / seconds : 0.0;
    // The line is formatted in two halves because each has its own 512-byte buffer. Nine counters
    // of 20 digits already add 180 characters to a half, and both halves together could outgrow
    // one buffer.
    return formatted512("health 60s asio: buffer_switches=%llu oversize_period_switches=%llu resets=%llu "
                        "restart_fails=%llu reset_requests=%llu rate_changes=%llu resync_requests=%llu "
                        "latency_changes=%llu undecoded_output_frames=%llu",
                        u(0), u(1), u(2), u(3), u(4), u(5), u(6), u(7), u(8)) +
           formatted512(" folds=%llu folds_per_s=%.2f stand_trims_dwell=%llu stand_trims_cap=%llu "
                        "stand_trims_per_s=%.2f stand_trim_frames=%llu gate_open=%llu gate_in_flight=%llu "
                        "gate_owed=%llu gate_behind=%llu stale_wakes=%llu",
                        u(9), foldsPerS, u(10), u(11), trimsPerS, u(12), u(13), u(14), u(15), u(16), u(17));
}
