/*
 * Restarts one band's filter, redesigns it when glide() asks, and clears its state if a word stops
 * being finite.
 */
#include "engine/dsp/eq/gliding_band.h"

#include <algorithm>
#include <cmath>

namespace {
// Keeps every design clear of the Nyquist frequency, where the cookbook
// shapes fold over.
constexpr float kMaxFrequencyOfRate = 0.45f;
constexpr float kMinQ = 0.1f;
}  // namespace

void GlidingBand::restart(float frequency, float gainDb, float Q) {
    *this = GlidingBand{};
    smoothedFrequency = frequency;
    smoothedGainDb = gainDb;
    smoothedQ = Q;
}

void GlidingBand::clearState() {
    z1[0] = z1[1] = z2[0] = z2[1] = 0.0f;
}

void GlidingBand::redesign(EqBandType type, float sampleRate) {
    coeffs = designCookbookBiquad(type, std::min(smoothedFrequency, kMaxFrequencyOfRate * sampleRate), smoothedGainDb,
                                  std::max(smoothedQ, kMinQ), sampleRate);
    // Stores the values before the limits, since leftDesignBehind() compares unlimited ones. At
    // 44100 Hz a 20 kHz band is designed at 19845 Hz; storing that would redesign it on every
    // sample.
    designedFrequency = smoothedFrequency;
    designedGainDb = smoothedGainDb;
    designedQ = smoothedQ;
    designed = true;
}

void GlidingBand::recoverState() {
    if (!(std::isfinite(z1[0]) && std::isfinite(z1[1]) && std::isfinite(z2[0]) && std::isfinite(z2[1]))) clearState();
}
