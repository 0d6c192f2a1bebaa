/*
 * Runs the detector copies through a high-pass and then a low-pass, each stage dropping out when
 * its cutoff reaches the end of its range.
 */
#include "engine/dsp/dynamics/detector_filter.h"

#include <algorithm>

#include "engine/dsp/dynamics/level_math.h"

using namespace dynamics;

void DetectorFilter::configure(float highPassHz, float lowPassHz, int sampleRate) {
    configureStage(highPass, highPassHz > kHighPassOffAtOrBelowHz, highPassHz, sampleRate, designHighPassBiquad);
    configureStage(lowPass, lowPassHz < kLowPassOffAtOrAboveHz, lowPassHz, sampleRate, designLowPassBiquad);
}

void DetectorFilter::configureStage(Stage& stage, bool inUse, float hz, int sampleRate, Design design) {
    stage.inUse = inUse;
    // A stage that is off keeps its last design and filter state, so turning it on again at the
    // same cutoff and rate needs no redesign.
    if (!inUse || (hz == stage.designedHz && sampleRate == stage.designedRate)) return;
    const float rate = float(sampleRate);
    design(stage.coeffs, std::min(hz, kHighestCutoffShare * rate), kButterworthQ, rate);
    // Stores the requested cutoff, not the capped one, so a capped stage still matches on the next
    // block.
    stage.designedHz = hz;
    stage.designedRate = sampleRate;
}

void DetectorFilter::runStage(Stage& stage, float& d0, float& d1, bool stereo) {
    if (!stage.inUse) return;
    d0 = runBiquad(stage.coeffs, stage.state[0], d0);
    if (stereo) d1 = runBiquad(stage.coeffs, stage.state[1], d1);
}

void DetectorFilter::filter(float& d0, float& d1, bool stereo) {
    runStage(highPass, d0, d1, stereo);
    runStage(lowPass, d0, d1, stereo);
}
