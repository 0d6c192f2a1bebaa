// The timed check of one stream: synthetic voiced blocks pushed one at a time
// on the caller's thread, each timed against its own duration.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/persona/persona_probe_settings.h"
#include "engine/persona/real_time_verdict.h"
#include "engine/persona/rvc_stream.h"
#include "platform/win/mmcss.h"

namespace {

// A below-normal caller (the voice build worker) is raised to normal for the
// check, so that its own priority does not dominate what is measured; the
// priority it had comes back however the check ends.
class NormalPriorityForCheck {
public:
    NormalPriorityForCheck() : previous(GetThreadPriority(GetCurrentThread())) {
        readable = previous >= -15 && previous <= 15;
        if (readable && previous < THREAD_PRIORITY_NORMAL) SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    }
    ~NormalPriorityForCheck() {
        if (readable) SetThreadPriority(GetCurrentThread(), previous);
    }
    NormalPriorityForCheck(const NormalPriorityForCheck&) = delete;
    NormalPriorityForCheck& operator=(const NormalPriorityForCheck&) = delete;

private:
    int previous;
    bool readable = false;
};

// A 120 Hz voice with four harmonics and a little noise; the signal runs on
// across blocks so every block looks like the middle of speech.
void fillTestBlock(std::vector<float>& block, int index, int blockSamples) {
    uint32_t state = uint32_t(int64_t(index) * blockSamples) ^ 0x9E3779B9u;
    for (int j = 0; j < blockSamples; ++j) {
        const double t = double(int64_t(index) * blockSamples + j) / 16000.0;
        double tone = 0.0;
        for (int h = 1; h <= 5; ++h) tone += std::sin(h * 753.9822368615503 * t) / h;
        tone = tone * 0.22 / 2.283333333333333;
        state = state * 1664525u + 1013904223u;
        const double noise = (double((state >> 9) & 0xFFFFu) * (1.0 / 32768.0) - 1.0) * 0.01;
        block[size_t(j)] = float(noise + tone);
    }
}

void printVerdictLine(const RealTimeVerdict& v, int n, bool recorded, const char* abandonedBecause) {
    char line[512];
    if (v.abandoned) {
        std::snprintf(line, sizeof line,
                      "[rvc] real-time check abandoned after %u of %d blocks against a %.1f ms deadline: %s; nothing "
                      "recorded\n",
                      v.blocks, n, v.deadlineMs, abandonedBecause);
    } else {
        const double ratio = v.deadlineMs > 0.0 ? v.medianMs / v.deadlineMs : 0.0;
        const std::string outcome =
            isRealTime(v) ? std::string("REAL TIME") : std::string("NOT REAL TIME (") + realTimeRefusal(v) + ")";
        std::snprintf(line, sizeof line,
                      "[rvc] real-time check: median %.1f ms, worst %.1f ms, 2nd worst %.1f ms over %u blocks "
                      "against a %.1f ms deadline (%.2fx) -> %s%s\n",
                      v.medianMs, v.worstMs, v.secondWorstMs, v.blocks, v.deadlineMs, ratio, outcome.c_str(),
                      recorded ? "" : "; not kept: an idle check keeps only a pass, and the press measures");
    }
    std::fputs(line, stdout);
    std::fflush(stdout);
}

}  // namespace

void RvcStream::checkRealTime(RealTimeVerdict& verdict, int nBlocks, const RealTimeCheckOptions& options) {
    verdict = RealTimeVerdict{};
    const int blockSamples = blockSamples16k();
    if (blockSamples < 1 || nBlocks < 1) return;
    verdict.deadlineMs = blockSamples * 1000.0 / 16000.0;
    const int n = std::min(nBlocks, 16);
    const double budgetMs = n * verdict.deadlineMs * 4.0;

    double times[16];
    int count = 0;
    {
        NormalPriorityForCheck priority;
        const PersonaProbeSettings probe = takeProbeDelaysForCheck();
        std::vector<float> block(size_t(blockSamples), 0.0f);
        const int64_t start = realTimeCheckNowNs();
        for (int i = 0; i < n; ++i) {
            if (options.shouldAbandon && options.shouldAbandon()) {
                verdict.abandoned = true;
                break;
            }
            fillTestBlock(block, i, blockSamples);
            const int64_t t0 = realTimeCheckNowNs();
            push(block.data(), blockSamples);
            const int extraMs = probe.slowMs + (i >= 2 && i < probe.spikeCount + 2 ? probe.spikeMs : 0);
            if (extraMs > 0) realTimeCheckSleepUntilNs(realTimeCheckNowNs() + int64_t(extraMs) * 1000000);
            const int64_t now = realTimeCheckNowNs();
            times[count++] = double(now - t0) / 1e6;
            if (double(now - start) / 1e6 > budgetMs) {
                verdict.wallClock = true;
                break;
            }
        }
    }
    verdict.measured = !verdict.abandoned && count > 0;
    summarizeBlockTimes(verdict, times, count);

    // The synthetic audio must leave no trace in the stream or its timing.
    reset();
    uint32_t timedBlocks = 0;
    double worst = 0.0, sum = 0.0;
    takeTiming(timedBlocks, worst, sum);

    const bool recorded = !verdict.abandoned && (!options.keepOnlyPass || isRealTime(verdict));
    if (recorded) recordRealTimeVerdict(verdict);
    printVerdictLine(verdict, n, recorded, options.abandonedBecause);
}
