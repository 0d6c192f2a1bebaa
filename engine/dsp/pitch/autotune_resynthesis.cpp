// The autotune node's Character 1 renderer: pitch-synchronous overlap-add of
// Hann grains cut one detected period apart and laid one corrected period
// apart, read 1200 samples behind the input, cross-faded with the dry input
// wherever grains are missing.
#include <algorithm>
#include <cmath>

#include "engine/dsp/pitch/autotune_node.h"

namespace {
constexpr int kReanchorSlack = 256;
constexpr int kMaxGrainsPerCall = 16384;
constexpr int kRingMask = AutotuneNode::kRingSize - 1;
}  // namespace

void AutotuneNode::resynthesize(float* buf, int n, int channels, int sr) {
    const float ratioTarget = std::exp2(correction / 12.0f);
    const float pole = float(std::exp(-1.0 / (0.008 * double(sr))));
    const int64_t newestEnd = written;
    const int64_t nextOutput = newestEnd - n - kResynthLatency;

    if (voiced && (!active || double(newestEnd - kResynthLatency) - kReanchorSlack > synthesisMark)) {
        analysisMark = synthesisMark = double(newestEnd - kResynthLatency);
        periodInUse = resynthPeriod;
        pitchRatio = ratioTarget;
        formantRatio = std::exp2(formant / 12.0f);
        active = true;
    }
    if (active && voiced) placeGrains(sr, ratioTarget, nextOutput);

    for (int i = 0; i < n; ++i) {
        const int64_t pos = nextOutput + i;
        const size_t j = size_t(pos & kRingMask);
        float wet = 0.0f, dry = 0.0f, coverageTarget = 0.0f;
        if (pos >= 0) {
            const float weight = weightAcc[j];
            dry = ring[j];
            // Where no grain reached, the dry sample stands in: fading to
            // silence would punch a hole in the voice.
            wet = weight > 1e-6f ? signalAcc[j] / weight : dry;
            coverageTarget = weight >= 0.5f ? 1.0f : 2.0f * weight;
        }
        // Every slot the output passes is emptied, before the input starts
        // too: a grain laid there would otherwise be heard a ring later.
        signalAcc[j] = 0.0f;
        weightAcc[j] = 0.0f;
        coverage += (coverageTarget - coverage) * (1.0f - pole);
        if (coverage < 1e-15f) coverage = 0.0f;
        const float y = ((1.0f - coverage) * dry + coverage * wet) * mix + (1.0f - mix) * dry;
        float* out = buf + size_t(i) * size_t(channels);
        out[0] = y;
        if (channels >= 2) out[1] = y;
    }
}

void AutotuneNode::placeGrains(int sr, float ratioTarget, int64_t nextOutput) {
    const float period = resynthPeriod;
    periodInUse = period;
    const float smoothing = 1.0f - float(std::exp(-double(period) / (0.01 * double(sr))));
    const float formantTarget = std::exp2(formant / 12.0f);
    const int64_t received = written;
    const int64_t oldestHeld = received - kRingSize;
    for (int grain = 0; grain < kMaxGrainsPerCall; ++grain) {
        while (std::fabs(analysisMark - synthesisMark) > std::fabs(analysisMark + period - synthesisMark))
            analysisMark += period;
        pitchRatio += (ratioTarget - pitchRatio) * smoothing;
        formantRatio += (formantTarget - formantRatio) * smoothing;
        const float stretch = formantRatio * pitchRatio;
        if (double(std::max(1.0f, stretch) * period) + analysisMark + 2.0 > double(received)) break;

        const double hop = double(period) / double(pitchRatio);
        const int half = int(std::max(hop, double(period)) + 0.5);
        const double tableStep = 4095.0 / (2.0 * half);
        const int64_t placed = int64_t(std::floor(synthesisMark + 0.5));
        for (int k = -half; k <= half; ++k) {
            // Slots the output has passed are read again only one ring later,
            // and a grain must not read input that has not arrived: both
            // would come back as garbage.
            const int64_t slot = placed + k;
            if (slot < nextOutput) continue;
            // The source is read at the slot's own distance from the synthesis
            // mark: rounding both marks separately would shift whole grains
            // by a sample whenever the marks straddle a half.
            const double at = analysisMark + (double(slot) - synthesisMark) * double(stretch);
            const double whole = std::floor(at);
            const float frac = float(at - whole);
            const int64_t source = int64_t(whole);
            if (source < oldestHeld || source + 1 >= received) continue;
            const float w = hann[size_t(std::min(int((k + half) * tableStep + 0.5), 4095))];
            const float a = ring[size_t(source & kRingMask)];
            const float b = ring[size_t((source + 1) & kRingMask)];
            const size_t o = size_t(slot & kRingMask);
            signalAcc[o] += (a + (b - a) * frac) * w;
            weightAcc[o] += w;
        }
        synthesisMark += hop;
    }
}
