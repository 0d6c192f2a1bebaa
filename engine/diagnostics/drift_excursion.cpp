/*
 * Runs a small state machine per channel, fed one reading per tick in time order. A reading above
 * 1000 ppm opens an excursion, further ones raise its peaks and the window's counts, and the first
 * at or below the limit closes it. Updating and closing both rate the excursion again and use the
 * same budget check for its BEGIN line; an END line is given only when BEGIN was.
 */
#include "engine/diagnostics/drift_excursion.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kOverPpm = 1000.0f;
constexpr float kSignificantPpm = 2000.0f;
constexpr float kClampedPpm = 2990.0f;
constexpr double kSeriousMs = 500.0;
// Without a target fill, a cushion error beyond 20 ms of audio is significant.
constexpr float kUntargetedCushionFrames = 960.0f;
constexpr uint32_t kMildBeginBudget = 10;

// The peaks and the cushion flag never fall back during an excursion and its duration grows, so
// once serious it stays serious until it ends.
bool serious(const DriftTracker& t, double durationMs) {
    return durationMs >= kSeriousMs || t.peakPpm >= kClampedPpm || t.cushionSignificant;
}

void countSignificant(DriftTracker& t, bool isSerious) {
    // Counted once per excursion. Being serious is enough, so one that stays at 1200 ppm becomes
    // significant when it has lasted 500 ms.
    if (!t.significant && (t.peakPpm >= kSignificantPpm || isSerious)) {
        ++t.window.significant;
        t.significant = true;
    }
}

// A mild excursion's slot goes back once it turns serious: serious ones
// print whatever the budget.
void returnSlotIfSerious(DriftTracker& t, bool isSerious) {
    if (t.holdsBudgetSlot && isSerious) {
        --t.window.mildBegins;
        t.holdsBudgetSlot = false;
    }
}

// True when BEGIN is printed now.
bool tryBegin(DriftTracker& t, bool isSerious, double durationMs, DriftBegin& begin) {
    // Asked again on later ticks, so a mild excursion refused for lack of budget still gets its
    // BEGIN if it turns serious.
    if (!t.significant || t.beginPrinted) return false;
    if (!isSerious) {
        if (t.window.mildBegins >= kMildBeginBudget) return false;
        ++t.window.mildBegins;
        t.holdsBudgetSlot = true;
    }
    // The ppm and cushion are those of the first tick, while the seconds tell how late the line
    // comes.
    begin = DriftBegin{durationMs / 1000.0, t.startPpm, t.startCushion};
    t.beginPrinted = true;
    return true;
}

void startExcursion(DriftTracker& t, double nowMs, float ppm, float cushion, float a, float c) {
    t.inExcursion = true;
    t.significant = t.holdsBudgetSlot = t.cushionSignificant = false;
    t.countedOver2000 = t.countedClamped = t.beginPrinted = t.countedInWindow = false;
    t.startMs = nowMs;
    t.peakPpm = a;
    t.peakCushion = c;
    t.startPpm = int32_t(std::trunc(ppm));
    t.startCushion = int32_t(std::trunc(cushion));
}

uint32_t whileOver(DriftTracker& t, double nowMs, float ppm, float cushion, DriftBegin& begin) {
    const float a = std::fabs(ppm);
    const float c = std::fabs(cushion);
    if (!t.inExcursion) {
        startExcursion(t, nowMs, ppm, cushion, a, c);
    } else {
        t.peakPpm = std::max(t.peakPpm, a);
        t.peakCushion = std::max(t.peakCushion, c);
    }
    if (t.threshold > 0 ? c > t.threshold : c > kUntargetedCushionFrames) t.cushionSignificant = true;
    t.window.activity = true;
    if (!t.countedInWindow) {
        ++t.window.excursions;
        t.countedInWindow = true;
    }
    t.window.peakPpm = std::max(t.window.peakPpm, a);
    t.window.peakCushion = std::max(t.window.peakCushion, c);
    if (t.peakPpm >= kSignificantPpm && !t.countedOver2000) {
        ++t.window.over2000;
        t.countedOver2000 = true;
    }
    if (t.peakPpm >= kClampedPpm && !t.countedClamped) {
        ++t.window.clamped;
        t.countedClamped = true;
    }
    const double duration = nowMs - t.startMs;
    const bool isSerious = serious(t, duration);
    countSignificant(t, isSerious);
    returnSlotIfSerious(t, isSerious);
    return tryBegin(t, isSerious, duration, begin) ? kDriftAskBegin : 0;
}

uint32_t endExcursion(DriftTracker& t, double nowMs, DriftBegin& begin, DriftEnd& end) {
    t.inExcursion = false;
    const double duration = nowMs - t.startMs;
    const bool isSerious = serious(t, duration);
    countSignificant(t, isSerious);
    returnSlotIfSerious(t, isSerious);
    uint32_t bits = tryBegin(t, isSerious, duration, begin) ? kDriftAskBegin : 0;
    // Both lines can fall on the closing tick, as when 500 ms are passed only there. A significant
    // excursion that never got a BEGIN is counted as unprinted instead.
    if (t.beginPrinted) {
        end = DriftEnd{duration / 1000.0, int32_t(std::trunc(t.peakPpm)), int32_t(std::trunc(t.peakCushion))};
        bits |= kDriftAskEnd;
    } else if (t.significant) {
        ++t.window.unprinted;
    }
    return bits;
}

}  // namespace

uint32_t trackDriftExcursion(DriftTracker& t, double nowMs, float ppm, float cushionError, float cushionTarget,
                             DriftBegin& begin, DriftEnd& end) {
    // The limit itself is not over: exactly 1000 ppm ends an excursion.
    const bool over = std::fabs(ppm) > kOverPpm;
    // A target that vanishes during an excursion stays in force until it ends.
    if (cushionTarget > 0)
        t.threshold = cushionTarget;
    else if (!over)
        t.threshold = 0;
    if (!t.window.initialised) {
        t.window.startMs = nowMs;
        t.window.initialised = true;
    }
    // The time between two ticks belongs to the state of the earlier one, so the stretch up to the
    // closing tick still counts as excursion time.
    if (t.hasLastTick && t.lastOver && nowMs > t.lastTickMs) t.window.excursionMs += nowMs - t.lastTickMs;
    t.lastTickMs = nowMs;
    t.hasLastTick = true;
    uint32_t bits = 0;
    if (over)
        bits = whileOver(t, nowMs, ppm, cushionError, begin);
    else if (t.inExcursion)
        bits = endExcursion(t, nowMs, begin, end);
    t.lastOver = over;
    return bits;
}
