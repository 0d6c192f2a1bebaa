#pragma once
// The filter of one EQ band: its frequency, gain and Q glide towards the
// band's targets, and the biquad is redesigned only when a glide has moved
// past a small step, never on every sample. Shared by the EQ and the
// sidechain EQ, whose bands differ only in what they steer it with.
#include <cmath>

#include "engine/dsp/eq/cookbook_biquad.h"

struct GlidingBand {
    // Redesign steps: below them a change is inaudible, above them the
    // coefficients follow the glide closely enough to sound continuous.
    static constexpr float kFrequencyStepHz = 0.02f;
    static constexpr float kGainStepDb = 0.002f;
    static constexpr float kQStep = 0.0002f;

    BiquadCoeffs coeffs;  // identity until the first design
    float z1[2] = {0.0f, 0.0f};
    float z2[2] = {0.0f, 0.0f};
    bool designed = false;
    float smoothedFrequency = 1000.0f, smoothedGainDb = 0.0f, smoothedQ = 1.0f;
    // Values no glide reaches, so the first glide always designs.
    float designedFrequency = -1.0f, designedGainDb = -999.0f, designedQ = -1.0f;

    // A clean start at these values: no glide, no state, identity coefficients.
    void restart(float frequency, float gainDb, float Q);
    void clearState();
    // Moves the smoothed values by `step` of the way to the targets and
    // redesigns when they left the last design behind. The frequency is kept
    // at or below 0.45 of the rate and Q at or above 0.1, so every design is
    // stable.
    void glide(EqBandType type, float frequency, float gainDb, float Q, float step, float sampleRate) {
        smoothedFrequency += (frequency - smoothedFrequency) * step;
        smoothedGainDb += (gainDb - smoothedGainDb) * step;
        smoothedQ += (Q - smoothedQ) * step;
        if (!designed || leftDesignBehind()) redesign(type, sampleRate);
    }
    // True when glide() would change nothing: the smoothed values have come
    // to rest in float arithmetic and the design matches them. A band at rest
    // stays so until its targets or type change, so its whole block can skip
    // the glide.
    bool atRest(float frequency, float gainDb, float Q, float step) const {
        return designed && smoothedFrequency + (frequency - smoothedFrequency) * step == smoothedFrequency &&
               smoothedGainDb + (gainDb - smoothedGainDb) * step == smoothedGainDb &&
               smoothedQ + (Q - smoothedQ) * step == smoothedQ && !leftDesignBehind();
    }
    float run(int channel, float x) { return runBiquad(coeffs, x, z1[channel], z2[channel]); }
    // A state word that is no longer finite (a NaN or an overflow that got in)
    // would silence the band for good; this starts it from rest instead.
    void recoverState();

private:
    bool leftDesignBehind() const {
        return std::fabs(smoothedFrequency - designedFrequency) > kFrequencyStepHz ||
               std::fabs(smoothedGainDb - designedGainDb) > kGainStepDb || std::fabs(smoothedQ - designedQ) > kQStep;
    }
    void redesign(EqBandType type, float sampleRate);
};
