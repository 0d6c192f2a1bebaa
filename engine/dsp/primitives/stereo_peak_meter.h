#pragma once
// Peak meters (a rise replaces the envelope, a fall decays it by `fall` per
// sample) of both channels of an interleaved stereo block, for meters read
// only between blocks; optionally a settled gain per channel applied in the
// same pass. The block is followed as sixteen stretches side by side, a
// frame's two samples two lanes of a vector, and the stretches are joined at
// the end as followPeakRuns joins its runs: no long chain of dependent steps
// per sample. The meters stay within 2e-6 (relative) of followers taken
// sample by sample; a non-finite sample meters as silence. Real-time.

// Follows |sample| of channels 0 and 1 into `envelopes`.
void followStereoPeaks(const float* interleaved, int frames, float (&envelopes)[2], float fall);

// Multiplies channel 0 by `left` and channel 1 by `right` in place, then
// meters the products as followStereoPeaks does.
void applyStereoGainAndMeter(float* interleaved, int frames, float left, float right, float (&envelopes)[2],
                             float fall);
