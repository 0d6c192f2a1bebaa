/*
 * Keeps a ring of 60 one-second buckets of engaged and total samples, plus the smallest gain ratio
 * seen. Feeding advances the ring by audio frames, not by a clock, and reading turns it into a
 * duty and a gain reduction.
 */
#include "engine/core/meters/limiter_stats.h"

#include <cmath>

void feedLimiterStats(LimiterStats& s, uint32_t engagedSamples, uint32_t samples, float minRatio) noexcept {
    if (samples == 0) return;
    if (std::isfinite(minRatio) && minRatio < s.minRatio) s.minRatio = minRatio;
    s.engaged[s.second] += float(engagedSamples);
    s.total[s.second] += float(samples);
    s.framesInSecond += samples / 2;
    // A feed of a second or more steps several times, clearing each bucket it enters.
    while (s.framesInSecond >= 48000) {
        s.framesInSecond -= 48000;
        s.second = (s.second + 1) % 60;
        s.engaged[s.second] = 0.0f;
        s.total[s.second] = 0.0f;
    }
}

LimiterReading readLimiterStats(LimiterStats& s) noexcept {
    double engaged = 0.0, total = 0.0;
    for (uint32_t i = 0; i < 60; ++i) {
        engaged += s.engaged[i];
        total += s.total[i];
    }
    LimiterReading r;
    r.dutyPct = total > 0.0 ? float(100.0 * engaged / total) : 0.0f;
    // A ratio of 0.5 gives about 6.02 dB; ratios of 1 or almost 0 leave the default.
    if (s.minRatio < 1.0f && s.minRatio > 1e-6f) {
        const float gr = -20.0f * std::log10(s.minRatio);
        if (std::isfinite(gr) && gr >= 0.0f) r.gainReductionDb = gr;
    }
    s.minRatio = 1.0f;
    return r;
}
