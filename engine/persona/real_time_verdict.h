#pragma once
// Whether a voice converts its blocks faster than they arrive: the verdict of
// one timed check, the rule that calls it REAL TIME, and the process-wide table
// of verdicts by deadline that the engine consults before publishing a voice.
#include <array>
#include <cstdint>
#include <functional>

struct RealTimeVerdict {
    bool measured = false;
    bool abandoned = false;
    bool wallClock = false;
    uint32_t blocks = 0;
    double deadlineMs = 0.0;
    double medianMs = 0.0;
    double meanMs = 0.0;
    double worstMs = 0.0;
    double secondWorstMs = 0.0;
    int32_t keptTimes = 0;
    std::array<double, 16> times{};
};

struct RealTimeCheckOptions {
    bool keepOnlyPass = false;           // the idle check records only a pass
    std::function<bool()> shouldAbandon;  // asked before each block; may be empty
    // Why an abandoned check stopped, as its line says.
    const char* abandonedBecause = "a request is waiting, and an idle check never keeps one waiting";
};

bool isRealTime(const RealTimeVerdict& verdict);
// The first reason that refuses the verdict; empty when it is REAL TIME.
const char* realTimeRefusal(const RealTimeVerdict& verdict);
// Fills blocks, keptTimes, times, worst, mean, median and second worst.
void summarizeBlockTimes(RealTimeVerdict& verdict, const double* times, int count);

// The table: the verdict recorded for blockMs's deadline (whole 10 ms frames).
bool lookupRealTimeVerdict(double blockMs, RealTimeVerdict& verdict);
// The verdict written last; false when none was ever written.
bool lastRecordedRealTimeVerdict(RealTimeVerdict& verdict);
// Replaces the entry of the verdict's deadline or appends one.
void recordRealTimeVerdict(const RealTimeVerdict& verdict);
// Test hook: an empty table.
void clearRealTimeVerdicts();

// The clock the check times blocks with; tests install one they drive.
struct RealTimeCheckClock {
    std::function<int64_t()> nowNs;
    std::function<void(int64_t)> sleepUntilNs;
};
// Installs `clock` (an empty one restores the steady clock); returns the previous.
RealTimeCheckClock replaceRealTimeCheckClock(RealTimeCheckClock clock);
int64_t realTimeCheckNowNs();
void realTimeCheckSleepUntilNs(int64_t deadlineNs);
