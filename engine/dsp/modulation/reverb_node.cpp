/*
 * Turns dry frames into reverb in place and measures the result. prepare() sizes the delay buffers
 * for one rate, and the first process() call at that rate clears the running state through
 * resetState(). Each block glides the room controls towards the set parameters, then each frame
 * passes through pre-delay, parallel combs, serial all-passes, the wet cuts and the optional
 * shimmer before width and mix. The left channel also drives the meters and the tail estimator,
 * which snapshotTelemetry() reads.
 */
#include "engine/dsp/modulation/reverb_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

using namespace modulation;

namespace {
// The public-domain comb and all-pass tuning, in samples at 44.1 kHz.
constexpr int kCombTuning[ReverbNode::kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllPassTuning[ReverbNode::kAllPasses] = {556, 441, 341, 225};
// Extra length of the right tank's lines at 44.1 kHz, so the two channels' echoes do not coincide
// even when both inputs are the same.
constexpr int kStereoSpread = 23;

// Feedback is baseFeedback + size x sizeScale: the first row runs from 0.55 at size 0 to 0.77 at
// size 1. dampingScale multiplies 0.4 x damping, and shimmer is the gain of the octave layer.
struct SpaceRow {
    float baseFeedback, sizeScale, dampingScale, shimmer;
};
constexpr SpaceRow kSpaces[] = {
    {0.55f, 0.22f, 1.7f, 0.0f},  {0.82f, 0.16f, 0.95f, 0.0f}, {0.70f, 0.28f, 0.65f, 0.0f},
    {0.80f, 0.16f, 0.32f, 0.0f}, {0.84f, 0.14f, 0.60f, 0.55f},
};

// Upper cut-off frequencies of the band meters, highest first.
constexpr float kBandSplitsHz[ReverbNode::kBands - 1] = {6000.0f, 2600.0f, 1100.0f, 450.0f, 180.0f};

// The combs stay stable: below 1 outside freeze, and only just below 1 in it.
constexpr float kMaxFeedback = 0.985f;
constexpr float kFreezeFeedback = 0.9992f;
constexpr float kInputGain = 0.015f;
constexpr float kWetScale = 3.0f;
// The two cut-offs sit just inside the ends of the parameter ranges (20 Hz and 20 kHz). The glides
// close in on their targets gradually, so a filter drops out once it is near enough rather than
// waiting for an exact match.
constexpr float kLowCutOffHz = 20.5f;
constexpr float kHighCutOffHz = 19990.0f;
constexpr float kShimmerOff = 0.0001f;
constexpr float kDenormalGuard = 1e-20f;


const SpaceRow& spaceRow(int space) { return kSpaces[std::clamp(space, 0, 4)]; }

// Envelope step with separate rates for rising and falling. The guard is added on every step, so a
// level decaying in silence settles at a tiny positive value instead of entering the denormal
// range.
void follow(float& level, float v, float attack, float release) {
    level += (v - level) * (v > level ? attack : release) + kDenormalGuard;
}

// The floor keeps log10 away from zero; silence reads as -180 dB.
float levelDb(float level) { return 20.0f * std::log10(std::max(level, 1e-9f)); }
}  // namespace

ReverbNode::ReverbNode(uint32_t id) : DspNode(id) {}

// Stores targets only; process() moves the sounding values towards them. A value that clampParam()
// refuses changes nothing.
void ReverbNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kMix: mix = percentToUnit(v); break;
        case kSize: size = percentToUnit(v); break;
        case kDamping: damping = percentToUnit(v); break;
        case kPreDelay: preDelayMs = v; break;
        case kLowCut: lowCutHz = v; break;
        case kHighCut: highCutHz = v; break;
        case kWidth: width = percentToUnit(v); break;
        case kSpace: space = choiceValue(v); break;
        case kFreeze: freeze = v >= 0.5f ? 1.0f : 0.0f; break;
        default: break;
    }
}

// Must run before process() at a new rate, since the tanks read their buffers without a size
// check. Lengths scale from 44.1 kHz: at 48 kHz the first comb is 1214 samples on the left and,
// with an offset of 25, 1239 on the right. The minimum of 1 keeps index 0 valid at very low rates.
void ReverbNode::prepare(int rate) {
    const double scale = double(rate) / 44100.0;
    for (int c = 0; c < 2; ++c) {
        const int offset = c * int(std::floor(kStereoSpread * scale));
        Tank& tank = tanks[c];
        for (int k = 0; k < kCombs; ++k) {
            tank.combs[k].buffer.assign(size_t(std::max(int(std::floor(scale * kCombTuning[k])) + offset, 1)), 0.0f);
            tank.combs[k].index = 0;
        }
        for (int k = 0; k < kAllPasses; ++k) {
            tank.allPasses[k].buffer.assign(size_t(std::max(int(std::floor(scale * kAllPassTuning[k])) + offset, 1)),
                                            0.0f);
            tank.allPasses[k].index = 0;
        }
        // 0.12 s matches the 120 ms maximum of the Pre-delay parameter, and 0.06 s matches
        // shimmerPeriod in resetState(); raise either pair together. The extra samples leave room
        // beyond the longest tap.
        tank.preDelay.resize(std::max(int(std::ceil(0.12 * rate)) + 8, 4));
        tank.shimmer.resize(std::max(int(std::ceil(0.06 * rate)) + 12, 4));
    }
}

// Clears the sound but keeps the buffer lengths, so it relies on prepare() having sized them for
// this rate. The smoothers and most controls start at their targets, so the first block does not
// glide in from stale values.
void ReverbNode::resetState(int rate) {
    meterAttack = onePoleCoefficient(0.002f, rate);
    meterRelease = onePoleCoefficient(0.120f, rate);
    detectorFastRelease = onePoleCoefficient(0.020f, rate);
    detectorSlowRelease = onePoleCoefficient(0.400f, rate);
    mixSmoother.coeff = onePoleCoefficient(0.020f, rate);
    preDelaySmoother.coeff = onePoleCoefficient(0.040f, rate);
    tail.reset(rate);
    inFast = inSlow = wetFast = 0.0f;
    for (int b = 0; b < kBands - 1; ++b) {
        // Held below half the rate: at 8 kHz the 6 kHz split becomes 3.6 kHz.
        const float f = std::min(kBandSplitsHz[b], 0.45f * float(rate));
        bandCoeff[b] = 1.0f - std::exp(-kTwoPi * f / float(rate));
        bandState[b][0] = bandState[b][1] = 0.0f;
    }
    std::fill(std::begin(bandLevel), std::end(bandLevel), 0.0f);
    for (Tank& tank : tanks) {
        for (Comb& comb : tank.combs) {
            std::fill(comb.buffer.begin(), comb.buffer.end(), 0.0f);
            comb.index = 0;
            comb.store = 0.0f;
        }
        for (AllPass& pass : tank.allPasses) {
            std::fill(pass.buffer.begin(), pass.buffer.end(), 0.0f);
            pass.index = 0;
        }
        tank.preDelay.clear();
        tank.shimmer.clear();
        tank.lowCut = tank.highCut = tank.shimmerHighPass = 0.0f;
    }
    shimmerPeriod = 0.06f * float(rate);
    // Starting half a period in puts the first tap at full weight and the second at zero.
    shimmerPhase = shimmerPeriod / 2.0f;
    mixSmoother.current = mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    preDelaySmoother.current = preDelaySmoother.target = float(rate) * preDelayMs / 1000.0f;
    // Space 2's rule; the selected space is reached through the block smoothing.
    feedbackNow = std::min(0.98f, 0.7f + 0.28f * std::clamp(size, 0.0f, 1.0f));
    dampingNow = 0.4f * std::clamp(damping, 0.0f, 1.0f);
    widthNow = std::clamp(width, 0.0f, 1.0f);
    lowCutNow = lowCutHz;
    highCutNow = highCutHz;
    freezeNow = freeze;
    shimmerNow = spaceRow(space).shimmer;
    resetRate = rate;
}

void ReverbNode::moveBlockControls(int frames, int rate) {
    // The step depends on block length, so a glide takes the same time however the audio is split:
    // 480 frames at 48 kHz give 1 - exp(-1/3), about 0.28 of the remaining distance.
    const float k = 1.0f - std::exp(-float(frames) / (0.03f * float(rate)));
    const SpaceRow& row = spaceRow(space);
    const float s = std::clamp(size, 0.0f, 1.0f), d = std::clamp(damping, 0.0f, 1.0f);
    // Freeze moves first because both targets below blend with it. Fully frozen, the feedback
    // target is 0.9992 and the damping target 0, so the loops lose almost nothing per pass.
    freezeNow += (freeze - freezeNow) * k;
    const float feedbackTarget =
        std::min(kMaxFeedback, s * row.sizeScale + row.baseFeedback) * (1.0f - freezeNow) + kFreezeFeedback * freezeNow;
    const float dampingTarget = std::clamp(d * 0.4f * row.dampingScale * (1.0f - freezeNow), 0.0f, 0.95f);
    feedbackNow += (feedbackTarget - feedbackNow) * k;
    dampingNow += (dampingTarget - dampingNow) * k;
    shimmerNow += (row.shimmer - shimmerNow) * k;
    widthNow += (std::clamp(width, 0.0f, 1.0f) - widthNow) * k;
    lowCutNow += (lowCutHz - lowCutNow) * k;
    highCutNow += (highCutHz - highCutNow) * k;
}

// Two taps whose delay shrinks one sample per sample read the tank at twice
// its speed, an octave up; triangular windows cross-fade them every half period.
void ReverbNode::advanceShimmer(BlockControls& b) {
    shimmerPhase -= 1.0f;
    if (shimmerPhase < 0.0f) shimmerPhase += shimmerPeriod;
    const float q = shimmerPeriod / 2.0f;
    b.tapA = shimmerPhase + 1.0f;
    // The weight is 1 at mid-period and 0 at both ends, so a tap is silent when its delay jumps
    // back. The taps stand half a period apart and their weights sum to 1: at a quarter period
    // each is 0.5.
    b.weightA = 1.0f - std::fabs((shimmerPhase - q) / q);
    float position = shimmerPhase + q;
    if (position >= shimmerPeriod) position -= shimmerPeriod;
    b.tapB = position + 1.0f;
    b.weightB = 1.0f - std::fabs((position - q) / q);
}

// Advances one channel by one sample and returns its wet output before width and mix. Only the
// tank passed in changes; the controls are shared, so both channels hear the same settings.
float ReverbNode::runTank(Tank& tank, float x, float preDelay, const BlockControls& b) const {
    tank.preDelay.write(x);
    const float u = readDelayLine(tank.preDelay, preDelay) * b.inputGain;
    const float fb = feedbackNow, damp = dampingNow, keep = 1.0f - dampingNow;
    float sum = 0.0f;
    for (Comb& comb : tank.combs) {
        float* buffer = comb.buffer.data();
        const float o = buffer[comb.index];
        // A one-pole low-pass inside the loop: higher damping makes treble die sooner than bass,
        // while feedback alone sets the decay of the lowest frequencies.
        comb.store = o * keep + comb.store * damp;
        buffer[comb.index] = comb.store * fb + u + kDenormalGuard;
        if (++comb.index >= int32_t(comb.buffer.size())) comb.index = 0;
        sum += o;
    }
    for (AllPass& pass : tank.allPasses) {
        float* buffer = pass.buffer.data();
        const float held = buffer[pass.index];
        // The write needs the stage's input, so it must come before sum is replaced by the stage's
        // output.
        buffer[pass.index] = sum + held * 0.5f + kDenormalGuard;
        sum = held - sum;
        if (++pass.index >= int32_t(pass.buffer.size())) pass.index = 0;
    }
    const float T = sum;
    // The state follows the low frequencies, and subtracting it leaves the highs. With the cut
    // off, aL is 0 and the state simply holds.
    tank.lowCut += (T - tank.lowCut) * b.aL;
    const float v = b.lowCutOn ? T - tank.lowCut : T;
    tank.highCut += (v - tank.highCut) * b.aH;
    float wet = b.highCutOn ? tank.highCut : v;
    if (b.shimmerOn) {
        // The octave layer goes to the output only; it never feeds the tank.
        tank.shimmer.write(T);
        const float z = readDelayLine(tank.shimmer, b.tapA) * b.weightA + readDelayLine(tank.shimmer, b.tapB) * b.weightB;
        tank.shimmerHighPass += (z - tank.shimmerHighPass) * b.shimmerHighPass;
        wet += (z - tank.shimmerHighPass) * shimmerNow;
    }
    return wet;
}

// Takes the left channel only, with the wet signal before width and mix; wetGain lets the
// estimator judge whether the tail can be heard.
void ReverbNode::meter(float xL, float wetL, float wetGain) {
    const float dry = std::fabs(xL), wet = std::fabs(wetL);
    follow(dryLevel, dry, meterAttack, meterRelease);
    follow(wetLevel, wet, meterAttack, meterRelease);
    follow(inFast, dry, meterAttack, detectorFastRelease);
    follow(inSlow, dry, meterAttack, detectorSlowRelease);
    follow(wetFast, wet, meterAttack, detectorFastRelease);
    tail.step(inFast, inSlow, wetFast, wetGain);

    float lowPassed[kBands - 1];
    for (int b = 0; b < kBands - 1; ++b) {
        float* s = bandState[b];
        s[0] += (wetL - s[0]) * bandCoeff[b] + kDenormalGuard;
        s[1] += (s[0] - s[1]) * bandCoeff[b] + kDenormalGuard;
        lowPassed[b] = s[1];
    }
    // Band 5 is everything above 6 kHz, band 0 everything below 180 Hz.
    float above = wetL;
    // Each band is the difference between neighbouring low-passes, working downwards: band 4 is
    // the 6 kHz low-pass minus the 2.6 kHz one.
    for (int b = 0; b < kBands - 1; ++b) {
        follow(bandLevel[kBands - 1 - b], std::fabs(above - lowPassed[b]), meterAttack, meterRelease);
        above = lowPassed[b];
    }
    follow(bandLevel[0], std::fabs(above), meterAttack, meterRelease);
}

void ReverbNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    if (rate != resetRate) {
        if (uint32_t(rate) != sampleRate) return;  // the buffers fit the prepared rate only
        resetState(rate);
    }
    const bool stereo = channels >= 2;
    moveBlockControls(frames, rate);
    BlockControls b{};
    // Freeze nearly closes the input while 0.9992 holds the tail.
    b.inputGain = kInputGain * (1.0f - 0.985f * freezeNow);
    b.shimmerHighPass = 1.0f - std::exp(-kTwoPi * 300.0f / float(rate));
    b.lowCutOn = lowCutNow > kLowCutOffHz;
    b.highCutOn = highCutNow < kHighCutOffHz;
    b.aL = b.lowCutOn ? 1.0f - std::exp(-kTwoPi * lowCutNow / float(rate)) : 0.0f;
    b.aH = b.highCutOn ? 1.0f - std::exp(-kTwoPi * highCutNow / float(rate)) : 0.0f;
    b.shimmerOn = shimmerNow > kShimmerOff;
    mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    preDelaySmoother.target = float(rate) * preDelayMs / 1000.0f;

    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float xL = frame[0], xR = stereo ? frame[1] : 0.0f;
        const float d = preDelaySmoother.next();
        // Stepped once per frame, before either tank, so both channels read the same tap
        // positions.
        if (b.shimmerOn) advanceShimmer(b);
        const float wetL = runTank(tanks[0], xL, d, b);
        const float wetR = stereo ? runTank(tanks[1], xR, d, b) : 0.0f;
        const float m = mixSmoother.next();
        const float dryGain = 1.0f - m, wetGain = kWetScale * m;
        if (stereo) {
            // The two gains always sum to wetGain. Width 1 keeps each side's own tail; width 0
            // gives both sides an equal half of each, a mono tail.
            const float wet1 = (widthNow * 0.5f + 0.5f) * wetGain, wet2 = (1.0f - widthNow) * 0.5f * wetGain;
            frame[0] = xL * dryGain + wetL * wet1 + wetR * wet2;
            frame[1] = xR * dryGain + wetR * wet1 + wetL * wet2;
        } else {
            frame[0] = xL * dryGain + wetL * wetGain;
        }
        meter(xL, wetL, wetGain);
    }
}

bool ReverbNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.reverbDryDb = levelDb(dryLevel);
    out.reverbWetDb = levelDb(wetLevel);
    for (int k = 0; k < kBands; ++k) out.reverbBandDb[k] = levelDb(bandLevel[k]);
    const float rate = float(resetRate);
    out.reverbTailSec = rate >= 1.0f ? float(tail.tailSamples) / rate : 0.0f;
    // The age is reported only once a stop is confirmed; during the hold it reads 0.
    const bool stopped = tail.state == ReverbTailEstimator::kMeasuring || tail.state == ReverbTailEstimator::kDone;
    out.reverbStopAgeSec = stopped && rate >= 1.0f ? float(tail.age) / rate : 0.0f;
    out.reverbStopSeq = float(tail.stopCount);
    out.reverbTailState = tail.state;
    return true;
}
