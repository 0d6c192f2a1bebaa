#pragma once
// Follows one channel's input drift tick by tick and decides when an
// excursion beyond 1000 ppm is worth a BEGIN and an END line: a serious one
// always, a mild one while the summary window's budget of ten lasts. It also
// keeps the counts the health report's drift summary prints.
#include <cstdint>

// One channel's summary since the drift summary line last restarted it.
struct DriftWindow {
    bool initialised = false;
    bool activity = false;
    double startMs = 0;
    double excursionMs = 0;
    float peakPpm = 0;
    float peakCushion = 0;
    uint32_t excursions = 0;
    uint32_t over2000 = 0;
    uint32_t clamped = 0;
    uint32_t significant = 0;
    uint32_t unprinted = 0;
    uint32_t mildBegins = 0;
};

struct DriftTracker {
    bool inExcursion = false;
    bool lastOver = false;
    bool hasLastTick = false;
    bool beginPrinted = false;
    bool significant = false;
    bool holdsBudgetSlot = false;
    bool cushionSignificant = false;
    bool countedOver2000 = false;
    bool countedClamped = false;
    bool countedInWindow = false;
    double startMs = 0;
    double lastTickMs = 0;
    float peakPpm = 0;
    float peakCushion = 0;
    float threshold = 0;
    int32_t startPpm = 0;
    int32_t startCushion = 0;
    DriftWindow window;
};

struct DriftBegin {
    double seconds = 0;  // since the excursion began
    int32_t ppm = 0;
    int32_t cushion = 0;
};

struct DriftEnd {
    double seconds = 0;  // how long it lasted
    int32_t peakPpm = 0;
    int32_t peakCushion = 0;
};

constexpr uint32_t kDriftAskBegin = 1;
constexpr uint32_t kDriftAskEnd = 2;

// Bits kDriftAskBegin and kDriftAskEnd say which lines this tick prints.
uint32_t trackDriftExcursion(DriftTracker& tracker, double nowMs, float ppm, float cushionError, float cushionTarget,
                             DriftBegin& begin, DriftEnd& end);
