/*
 * Reduces a check's block times to a verdict, judges it against its deadline and keeps it for
 * later lookups. summarizeBlockTimes fills the figures that realTimeRefusal reads, and
 * recordRealTimeVerdict stores the result by deadline. The table and the installed clock have
 * separate mutexes, so reading the time never waits for a table search. The time and the sleep
 * pick their clock on each call: the installed function, else the thread's run time if the probe
 * settings ask for it, else the steady clock.
 */
#include "engine/persona/real_time_verdict.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/persona/persona_probe_settings.h"
#include "platform/win/filetime.h"
#include "platform/win/mmcss.h"
#include "platform/win/threads.h"

namespace {

struct VerdictEntry {
    double key;
    RealTimeVerdict verdict;
};

std::mutex tableLock;
std::vector<VerdictEntry> entries;
// An index rather than a pointer, since push_back may move the entries; -1 means nothing is
// recorded.
int32_t lastRecorded = -1;

std::mutex clockLock;
RealTimeCheckClock installedClock;

// The time the calling thread has run, kernel and user mode together.
int64_t threadRunNs() {
    FILETIME kernel{}, user{};
    if (!GetThreadTimes(GetCurrentThread(), nullptr, nullptr, &kernel, &user)) return 0;
    const auto counts = [](const FILETIME& t) { return (int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // FILETIME counts units of 100 ns, hence the factor.
    return (counts(kernel) + counts(user)) * 100;
}

// Rounds to the nearest whole 10 ms: 104 gives 100 and 105 gives 110. Zero, negative, NaN and huge
// inputs give 0, which the lookup refuses.
double deadlineKey(double blockMs) {
    const double frames = (blockMs > 0.0 && blockMs <= 1e9) ? std::floor(blockMs / 10.0 + 0.5) : 0.0;
    return frames * 10.0;
}

}  // namespace

bool isRealTime(const RealTimeVerdict& v) { return realTimeRefusal(v)[0] == '\0'; }

// The tests run from missing data to slow blocks, and the first that fails names the reason. With
// a 100 ms deadline, a median up to 94 ms and a second worst up to 200 ms still pass.
const char* realTimeRefusal(const RealTimeVerdict& v) {
    if (!v.measured) return "not measured";
    if (v.wallClock) return "wall clock";
    if (!(v.deadlineMs > 0.0)) return "no deadline";
    if (v.blocks < 8) return "too few blocks";
    if (v.medianMs > 0.94 * v.deadlineMs) return "sustained";
    // One block may take up to twice the deadline; a second one may not.
    if (v.secondWorstMs > 2.0 * v.deadlineMs) return "repeated blocks";
    return "";
}

void summarizeBlockTimes(RealTimeVerdict& v, const double* times, int count) {
    v.blocks = uint32_t(std::max(count, 0));
    v.keptTimes = std::min(count, 16);
    for (int i = 0; i < v.keptTimes; ++i) v.times[size_t(i)] = times[i];
    if (count < 1) return;
    // Sorting a copy leaves v.times in the order the blocks ran.
    std::vector<double> sorted(times, times + count);
    std::sort(sorted.begin(), sorted.end());
    double sum = 0.0;
    for (double t : sorted) sum += t;
    v.worstMs = std::max(0.0, sorted.back());
    v.meanMs = sum / count;
    // Times 10, 40, 20, 30 sort to 10, 20, 30, 40: mid is 2, the median 25 and the second worst
    // 30.
    const size_t mid = size_t(count) / 2;
    v.medianMs = count % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
    v.secondWorstMs = count > 1 ? sorted[size_t(count) - 2] : sorted.back();
}

bool lookupRealTimeVerdict(double blockMs, RealTimeVerdict& verdict) {
    const double key = deadlineKey(blockMs);
    if (!(key > 0.0)) return false;
    std::lock_guard<std::mutex> hold(tableLock);
    for (const VerdictEntry& e : entries) {
        if (e.key != key || !e.verdict.measured) continue;
        verdict = e.verdict;
        return true;
    }
    return false;
}

bool lastRecordedRealTimeVerdict(RealTimeVerdict& verdict) {
    std::lock_guard<std::mutex> hold(tableLock);
    if (lastRecorded < 0 || size_t(lastRecorded) >= entries.size()) return false;
    verdict = entries[size_t(lastRecorded)].verdict;
    return true;
}

void recordRealTimeVerdict(const RealTimeVerdict& verdict) {
    std::lock_guard<std::mutex> hold(tableLock);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The deadline is compared unrounded; blocks made of whole 160-sample frames give exact
        // multiples of 10, the form a lookup searches for.
        if (entries[i].key != verdict.deadlineMs) continue;
        entries[i].verdict = verdict;
        lastRecorded = int32_t(i);
        return;
    }
    entries.push_back({verdict.deadlineMs, verdict});
    lastRecorded = int32_t(entries.size()) - 1;
}

void clearRealTimeVerdicts() {
    std::lock_guard<std::mutex> hold(tableLock);
    entries.clear();
    lastRecorded = -1;
}

RealTimeCheckClock replaceRealTimeCheckClock(RealTimeCheckClock clock) {
    std::lock_guard<std::mutex> hold(clockLock);
    return std::exchange(installedClock, std::move(clock));
}

int64_t realTimeCheckNowNs() {
    std::function<int64_t()> now;
    {
        std::lock_guard<std::mutex> hold(clockLock);
        // Copied under the lock but called after it is released, so an installed clock may itself
        // call replaceRealTimeCheckClock without deadlock.
        now = installedClock.nowNs;
    }
    if (now) return now();
    if (personaProbeSettings().threadClock) return threadRunNs();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void realTimeCheckSleepUntilNs(int64_t deadlineNs) {
    std::function<void(int64_t)> sleep;
    {
        std::lock_guard<std::mutex> hold(clockLock);
        sleep = installedClock.sleepUntilNs;
    }
    if (sleep) return sleep(deadlineNs);
    // On the thread's own clock a delay is time the thread runs, as a slow
    // conversion would.
    if (personaProbeSettings().threadClock) {
        // Spins because a sleeping thread gains no run time. A reading of 0 means the thread times
        // could not be read, and ends the wait.
        for (int64_t ran = threadRunNs(); ran != 0 && ran < deadlineNs; ran = threadRunNs()) {
        }
        return;
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs)));
}
