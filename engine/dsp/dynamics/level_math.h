#pragma once
// Arithmetic shared by the dynamics nodes: dB conversions, the peak follower
// of their meters and detectors, attack/release factors and filter limits.
#include <algorithm>
#include <cmath>

namespace dynamics {

// Telemetry levels are taken of values floored here, so silence reads a
// finite -180 dB instead of minus infinity.
constexpr float kTelemetryFloor = 1e-9f;
// Detectors judge levels floored here (-160 dB), far below any threshold.
constexpr float kDetectorFloor = 1e-8f;

inline float amplitudeToDb(float amplitude, float floor) { return 20.0f * std::log10(std::max(amplitude, floor)); }
inline float telemetryDb(float amplitude) { return amplitudeToDb(amplitude, kTelemetryFloor); }
inline float dbToAmplitude(float db) { return std::pow(10.0f, db / 20.0f); }

// The per-sample fall of the peak follower: 10 ms to lose 1 - 1/e.
inline float peakReleaseFactor(int sampleRate) { return std::exp(-1.0f / (0.01f * float(sampleRate))); }

// A rise replaces the envelope at once; a fall decays by `fall` per sample.
inline void followPeak(float& envelope, float input, float fall) {
    envelope = input > envelope ? input : input + (envelope - input) * fall;
}

// followPeak for a finite level (at or above +0) and a finite envelope, bit
// for bit, without a branch: the decayed value is below a rise and at or above
// a fall, so the larger of the two is the branch followPeak takes. Meters of
// audio rise and fall at random, where a branch is mispredicted half the time.
inline void followFinitePeak(float& envelope, float input, float fall) {
    envelope = std::max(input, input + (envelope - input) * fall);
}

// Per-sample factor of an exponential glide that covers 1 - 1/e in `ms`;
// a time under one sample glides in one sample.
inline float glideFactor(float ms, int sampleRate) {
    return std::exp(-1.0f / std::max(float(sampleRate) * ms / 1000.0f, 1.0f));
}

// Switch parameters (0..1) count as on above the middle.
constexpr float kSwitchOn = 0.5f;

// Filter designs use the Butterworth Q and keep cutoffs below 0.45 x rate,
// short of the Nyquist limit where the formulas fold over.
constexpr float kButterworthQ = 0.70710677f;
constexpr float kHighestCutoffShare = 0.45f;

// dB of gain change per dB over the threshold for a compression ratio; a
// ratio this close to 1 is treated as flat rather than left to rounding.
inline float compressionSlope(float ratio) { return ratio > 1.0001f ? 1.0f / ratio - 1.0f : 0.0f; }

// Detectors see a non-finite sample as silence: one NaN or infinity would
// otherwise stay in an envelope or filter state for good and silence or
// poison the node long after the bad sample has been scrubbed.
inline float detectorSample(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace dynamics
