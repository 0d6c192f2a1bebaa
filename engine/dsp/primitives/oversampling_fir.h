#pragma once
// The 4x oversampler that the saturator and the ring modulator run their
// nonlinear stage through, so the harmonics it makes fold back less. One
// read-only 49-tap low-pass serves both as interpolator and decimator.
// Real-time: the step touches only the caller's state and the table.
#include <array>

#include "engine/dsp/primitives/oversampler_state.h"

constexpr int kOversamplingTaps = 49;
// What a node reports and delays its dry path by: the step's group delay of
// 11.25 base-rate samples, rounded up to whole samples.
constexpr int kOversamplingLatency = 12;

// Hann-windowed sinc at the base rate's Nyquist frequency, unity gain at DC.
std::array<float, kOversamplingTaps> buildOversamplingFir();

// Filled during static initialisation, before any node exists; never written after.
extern const std::array<float, kOversamplingTaps> OversamplingFir;

// One base-rate sample in, one out. `stage(sample, phase)` sees the four
// interpolated samples in time order (phase 0..3) and returns what goes on to
// the decimator; it must map 0 to 0 for silence to stay exactly silent.
template <class Stage>
inline float oversampleStep(OversamplerState& s, float x, Stage&& stage) {
    constexpr int kInput = 13, kUp = kOversamplingTaps;
    const float* fir = OversamplingFir.data();
    s.inputHistory[s.inputPos] = x;
    for (int p = 0; p < 4; ++p) {
        float a = 0.0f;
        int at = s.inputPos;
        for (int tap = p; tap < kOversamplingTaps; tap += 4) {
            a += s.inputHistory[at] * fir[tap];
            at = at == 0 ? kInput - 1 : at - 1;
        }
        // Each phase of the table sums to about 1/4: the zero stuffing's loss.
        s.upsampledHistory[s.upsampledPos] = stage(a * 4.0f, p);
        s.upsampledPos = s.upsampledPos + 1 == kUp ? 0 : s.upsampledPos + 1;
    }
    // The decimator's window ends at the newest (phase-3) sample. Two runs in
    // place of a modulo per tap; the sum keeps the order j = 0..48.
    const int m = s.upsampledPos == 0 ? kUp - 1 : s.upsampledPos - 1;
    float y = 0.0f;
    int j = 0;
    for (; j <= m; ++j) y += s.upsampledHistory[m - j] * fir[j];
    for (; j < kUp; ++j) y += s.upsampledHistory[m - j + kUp] * fir[j];
    s.inputPos = s.inputPos + 1 == kInput ? 0 : s.inputPos + 1;
    return y;
}

// The same as `count` (at most kOversampleRunFrames) calls of oversampleStep,
// bit for bit, for a stage that is one function of the sample alone, in two
// halves around it: interpolate writes the 4 x count stage inputs in time
// order, the caller shapes them, and decimate takes the shaped samples, writes
// `count` outputs and moves the state on. Every sum keeps its order; only the
// samples of a run are summed side by side.
constexpr int kOversampleRunFrames = 64;
void oversampleInterpolate(const OversamplerState& s, const float* x, int count, float* stageInputs);
void oversampleDecimate(OversamplerState& s, const float* x, const float* shaped, int count, float* y);
