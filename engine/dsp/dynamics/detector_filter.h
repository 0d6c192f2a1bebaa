#pragma once
// Optional high-pass and low-pass on a gate's or compressor's detector copy
// of channels 0 and 1 (never the audio), so rumble or hiss does not decide
// the gain. Configured per block, run per frame on the mix thread.
#include "engine/dsp/primitives/biquad.h"

class DetectorFilter {
public:
    // A cutoff at the end of its parameter range means the filter is off.
    static constexpr float kHighPassOffAtOrBelowHz = 20.001f;
    static constexpr float kLowPassOffAtOrAboveHz = 19999.0f;

    // Redesigns a filter only when its cutoff or the rate changed; states are kept.
    void configure(float highPassHz, float lowPassHz, int sampleRate);
    // Filters the detector copies in place; channel 1 only when `stereo`.
    void filter(float& d0, float& d1, bool stereo);

private:
    struct Stage {
        BiquadCoeffs coeffs;
        BiquadState state[2];
        float designedHz = -1.0f;
        int designedRate = -1;
        bool inUse = false;
    };
    using Design = BiquadCoeffs& (*)(BiquadCoeffs&, float, float, float);
    static void configureStage(Stage& stage, bool inUse, float hz, int sampleRate, Design design);
    static void runStage(Stage& stage, float& d0, float& d1, bool stereo);

    Stage highPass;
    Stage lowPass;
};
