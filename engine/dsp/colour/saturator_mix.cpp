#include "engine/dsp/colour/saturator_mix.h"
// Eight-lane values pass between inlined helpers only, never across a library boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/eight_lanes.h"

namespace {

[[gnu::always_inline]] inline EightFloats load(const float* at) {
    EightFloats v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store(float* at, EightFloats v) { std::memcpy(at, &v, sizeof v); }

// The means of eight frames held as two vectors of four frames each, left
// channel plus right as the single form adds them.
[[gnu::always_inline]] inline EightFloats frameMeans(EightFloats first, EightFloats second) {
    const EightFloats left = __builtin_shufflevector(first, second, 0, 2, 4, 6, 8, 10, 12, 14);
    const EightFloats right = __builtin_shufflevector(first, second, 1, 3, 5, 7, 9, 11, 13, 15);
    return (left + right) * 0.5f;
}

}  // namespace

// Eight frames at a time, so a frame's own mix and both means come from
// registers rather than a pass over memory each.
VOCARI_AVX2_CLONES void mixStereoRun(float* buf, const float* wet, int frames, const SaturatorMix& m, float* dryMeans,
                                     float* mixedMeans) {
    const float dryGain = m.dryGain, wetGain = m.wetGain, outputGain = m.outputGain;
    int i = 0;
    for (; i + 8 <= frames; i += 8) {
        float* at = buf + 2 * i;
        const EightFloats dry[2] = {load(at), load(at + 8)};
        EightFloats mixed[2];
        for (int h = 0; h < 2; ++h) mixed[h] = dryGain * dry[h] + wetGain * load(wet + 2 * i + 8 * h);
        store(dryMeans + i, frameMeans(dry[0], dry[1]));
        store(mixedMeans + i, frameMeans(mixed[0], mixed[1]));
        for (int h = 0; h < 2; ++h) store(at + 8 * h, outputGain * mixed[h]);
    }
    for (; i < frames; ++i) {
        float* frame = buf + 2 * i;
        const float mixed[2] = {dryGain * frame[0] + wetGain * wet[2 * i],
                                dryGain * frame[1] + wetGain * wet[2 * i + 1]};
        dryMeans[i] = (frame[0] + frame[1]) * 0.5f;
        mixedMeans[i] = (mixed[0] + mixed[1]) * 0.5f;
        frame[0] = outputGain * mixed[0];
        frame[1] = outputGain * mixed[1];
    }
}
