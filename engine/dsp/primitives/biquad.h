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

// Low-pass; Q 0.70710677 gives a Butterworth response.
BiquadCoeffs& designLowPassBiquad(BiquadCoeffs& out, float frequencyHz, float Q, float sampleRate);

// One channel's two state words in transposed direct form II.
struct BiquadState {
    float s1 = 0.0f;
    float s2 = 0.0f;
};

// One sample through the filter. The 1e-20 keeps a decaying state out of the
// denormal range, where the processor slows down by orders of magnitude.
inline float runBiquad(const BiquadCoeffs& c, BiquadState& s, float x) {
    const float y = c.b0 * x + s.s1;
    s.s1 = c.b1 * x - c.a1 * y + s.s2 + 1e-20f;
    s.s2 = c.b2 * x - c.a2 * y + 1e-20f;
    return y;
}
