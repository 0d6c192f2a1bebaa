#include "engine/dsp/primitives/stereo_peak_meter.h"
// Eight-lane values pass between inlined helpers only, never across a library boundary.
#pragma GCC diagnostic ignored "-Wpsabi"
// The stretches' lanes are worked eight at a time where the processor can.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/eight_lanes.h"

namespace {

using FourPairs = double __attribute__((vector_size(32)));  // a frame's two floats as one 64-bit lane
// Sixteen stretches, four to a vector: enough chains in flight that the
// meters' dependent steps no longer set the pace.
constexpr int kVectors = 4;
constexpr int kStretches = 4 * kVectors;

template <bool ApplyGain>
[[gnu::always_inline]] inline void meterStretches(float* buf, int frames, float left, float right,
                                                  float (&envelopes)[2], float fall) {
    const int stretch = frames / kStretches;
    const EightFloats gains = {left, right, left, right, left, right, left, right};
    const float big = std::numeric_limits<float>::max();
    const EightFloats largest = {big, big, big, big, big, big, big, big};
    const EightFloats zero = {};
    // Per lane: B the stretch followed from 0 without rises, M the stretch
    // followed from 0 as the meter would; A = fall^stretch joins them.
    EightFloats b[kVectors], m[kVectors];
    for (int v = 0; v < kVectors; ++v) b[v] = m[v] = zero;
    for (int i = 0; i < stretch; ++i) {
        for (int v = 0; v < kVectors; ++v) {
            // Each frame's two floats move as one 64-bit word, so a vector
            // takes one frame from each of its stretches without shuffling.
            float* first = buf + 2 * (i + 4 * v * stretch);
            double pairs[4];
            for (int s = 0; s < 4; ++s) std::memcpy(&pairs[s], first + 2 * s * stretch, sizeof(double));
            FourPairs p = {pairs[0], pairs[1], pairs[2], pairs[3]};
            EightFloats y;
            std::memcpy(&y, &p, sizeof y);
            if constexpr (ApplyGain) {
                y *= gains;
                std::memcpy(&p, &y, sizeof p);
                for (int s = 0; s < 4; ++s) {
                    const double pair = p[s];
                    std::memcpy(first + 2 * s * stretch, &pair, sizeof(double));
                }
            }
            // A cleared sign bit is one operation where a compare and blend were
            // three; only -0 turns out differently, as +0, which meters the same.
            EightFloats x = sameBits<EightFloats>(sameBits<EightInts>(y) & INT32_MAX);
            x = x <= largest ? x : zero;
            b[v] = x + (b[v] - x) * fall;
            // The larger of the two is the branch a follower takes (level_math.h's
            // followFinitePeak), one maximum instead of a compare and blend.
            const EightFloats decayed = x + (m[v] - x) * fall;
            m[v] = x > decayed ? x : decayed;
        }
    }
    // Each join takes the envelope through A once, so A is rounded only once.
    double decay = 1.0;
    for (int i = 0; i < stretch; ++i) decay *= fall;
    const float a = float(decay);
    for (int c = 0; c < 2; ++c) {
        float env = envelopes[c];
        for (int s = 0; s < kStretches; ++s) {
            const int lane = 2 * (s % 4) + c;
            const float joined = a * env + b[s / 4][lane];
            env = joined > m[s / 4][lane] ? joined : m[s / 4][lane];
        }
        envelopes[c] = env;
    }
    for (int i = kStretches * stretch; i < frames; ++i) {
        float* frame = buf + 2 * i;
        if constexpr (ApplyGain) frame[0] *= left, frame[1] *= right;
        for (int c = 0; c < 2; ++c) {
            const float y = std::fabs(frame[c]);
            const float x = y <= big ? y : 0.0f;
            envelopes[c] = x > envelopes[c] ? x : x + (envelopes[c] - x) * fall;
        }
    }
}

}  // namespace

VOCARI_AVX2_CLONES void followStereoPeaks(const float* buf, int frames, float (&envelopes)[2], float fall) {
    // Read only: the gain-free form never writes through the pointer.
    meterStretches<false>(const_cast<float*>(buf), frames, 1.0f, 1.0f, envelopes, fall);
}

VOCARI_AVX2_CLONES void applyStereoGainAndMeter(float* buf, int frames, float left, float right,
                                                float (&envelopes)[2], float fall) {
    meterStretches<true>(buf, frames, left, right, envelopes, fall);
}
