/*
 * Compares the counters with those of the last call and builds one line from the ones that moved.
 * An index holds channel and reason together: 7 is channel 7 / 3 = 2 and reason 7 % 3 = 1, printed
 * as ch2.empty.
 */
#include "engine/diagnostics/withheld_ticks.h"

namespace {
constexpr const char* kReasonNames[kWithheldReasons] = {"catchup", "empty", "short"};
}  // namespace

bool reportWithheldTicks(WithheldTicksState& state, const uint64_t* counters, std::string& text) {
    uint64_t total = 0;
    for (size_t i = 0; i < kWithheldCounts; ++i) total += counters[i];
    std::string parts;
    uint64_t sum = 0;
    for (size_t i = 0; i < kWithheldCounts; ++i) {
        const uint64_t now = counters[i];
        uint64_t& seen = state.previous[i];
        if (now == seen) continue;
        // A count that went back was reset by the engine: all of it is new.
        const uint64_t increase = now > seen ? now - seen : now;
        parts += " ch" + std::to_string(i / kWithheldReasons) + "." + kReasonNames[i % kWithheldReasons] + "+" +
                 std::to_string(increase);
        sum += increase;
        seen = now;
    }
    // Counters that only fell to 0 add nothing, so text stays untouched.
    if (sum == 0) return false;
    text = "audio withheld: ticks +" + std::to_string(sum) + " (total " + std::to_string(total) + "), on" + parts;
    return true;
}
