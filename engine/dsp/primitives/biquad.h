#pragma once
// Biquad coefficient designs shared by the filter-based nodes. Coefficients
// are normalised by a0; nodes keep their own two state words per channel and
// run the transposed direct form II.
struct BiquadCoeffs {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Band-pass with a constant 0 dB peak. Arguments are not clamped: callers
// clamp the frequency first.
BiquadCoeffs& designBandPassBiquad(BiquadCoeffs& out, float frequencyHz, float Q, float sampleRate);

// High-pass; Q 0.70710677 gives a Butterworth response.
BiquadCoeffs& designHighPassBiquad(BiquadCoeffs& out, float frequencyHz, float Q, float sampleRate);
