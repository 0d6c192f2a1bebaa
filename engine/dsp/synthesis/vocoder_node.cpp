/*
 * Imposes the voice's spectrum on a synthetic carrier. Parameter changes are only stored;
 * process() picks them up at its next call and rebuilds the filter bank when the band count or
 * sample rate differs from the last set-up. For each sample it makes one carrier value from a tone
 * and a noise, splits carrier and voice into the same number of bands, scales each carrier band by
 * the voice's envelope in that band and sums them. High-passed voice is then added, the sum is
 * limited, and the result is mixed with the dry signal.
 */
#include "engine/dsp/synthesis/vocoder_node.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

#include <algorithm>
#include <cmath>

namespace {

// vocode() runs bandTotal / kLanes whole groups, so a count such as 10 would lose its last two
// bands, and one above kMaxBands would overrun the arrays.
constexpr int kBandCounts[5] = {8, 12, 16, 24, 32};
constexpr float kLowestBandHz = 150.0f;
// The top band sits at 50 x the lowest, 7500 Hz, whatever the count.
constexpr float kBandSpan = 50.0f;
// Frequency factors of the stacked voices: at 110 Hz they spread from 108.35 to 111.65 Hz around
// an exact centre voice.
constexpr float kDetune[VocoderNode::kVoices] = {0.985f, 0.991f, 0.996f, 1.0f, 1.004f, 1.009f, 1.015f};
constexpr float kTwoPi = 6.28318530717958647692f;
// The soft clipper approaches 1.0 but float rounding of tanh lands on it for
// loud input; the wet path stops one step short so it never reaches full scale.
constexpr float kBelowFullScale = 0.99999994f;
// Added inside feedback paths so that a decaying tail settles at a tiny normal number instead of
// sinking into denormals, which many processors handle slowly.
constexpr float kDenormalGuard = 1e-20f;

// Notes are ratios to the carrier frequency; only the first count entries are read, so the zeros
// that pad the table never reach an oscillator.
struct Chord {
    int count;
    float notes[3];
};
// Indexed by the Chord parameter. The ratios are equal-tempered: 1.18920712 is 3 semitones,
// 1.25992105 is 4 and 1.49830708 is 7.
const Chord kChords[5] = {
    {1, {1.0f, 0.0f, 0.0f}},
    {3, {1.0f, 1.25992105f, 1.49830708f}},
    {3, {1.0f, 1.18920712f, 1.49830708f}},
    {3, {1.0f, 1.49830708f, 2.0f}},
    {2, {1.0f, 2.0f, 0.0f}},
};


// Subtracts one turn at most, so callers must keep the step below 1; the oscillators clamp theirs
// to 0.5.
float wrapUnit(float p) { return p >= 1.0f ? p - 1.0f : p; }

// A saw with its discontinuity smoothed by a two-sample polynomial, so the
// stacks do not alias into the upper analysis bands.
float polyBlepSaw(float p, float dt) {
    // The correction is -1 at p = 0 and nears +1 as p nears 1, so both sides of the jump meet at
    // 0. A zero step has no jump to smooth and would divide by zero.
    float correction = 0.0f;
    if (dt > 0.0f) {
        if (p < dt) {
            const float u = p / dt;
            correction = 2.0f * u - u * u - 1.0f;
        } else if (p > 1.0f - dt) {
            const float u = (p - 1.0f) / dt;
            correction = u * u + 2.0f * u + 1.0f;
        }
    }
    return 2.0f * p - 1.0f - correction;
}

// Tone 5 is the string; the remaining tones, 4, 6 and 9, go to nextSingle().
bool isStack(int tone) { return tone <= 3 || tone == 7 || tone == 8; }

using IntLanes = int __attribute__((vector_size(16)));

// The cast reinterprets the bits rather than converting the values, so the mask clears just the
// sign bit of each lane.
FloatLanes absLanes(FloatLanes x) { return FloatLanes(IntLanes(x) & 0x7fffffff); }

FloatLanes splat(float x) { return FloatLanes{x, x, x, x}; }

// runBiquad's arithmetic, four filters at once.
template <class Coeffs, class State>
FloatLanes runLanes(const Coeffs& c, State& s, FloatLanes x) {
    // The order matters: y needs the old s1, and the new s1 needs the old s2, so s2 is written
    // last.
    const FloatLanes y = c.b0 * x + s.s1;
    s.s1 = c.b1 * x - c.a1 * y + s.s2 + kDenormalGuard;
    s.s2 = c.b2 * x - c.a2 * y + kDenormalGuard;
    return y;
}

}  // namespace

VocoderNode::VocoderNode(uint32_t id) : DspNode(id) {
    // Goes through setParameter() so that params, which has no initialiser, and the fields derived
    // from it agree. Filters wait for process(), where the sample rate is first known.
    for (int i = 0; i < kParamCount; ++i) setParameter(i, kParams[i].defaultValue);
}

VocoderNode::~VocoderNode() = default;

void VocoderNode::setParameter(int index, float value) {
    float v = 0.0f;
    // A refused index leaves both the stored parameter and its derived field as they were.
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    params[index] = v;
    switch (index) {
        case kBands: bandsIndex = choiceValue(v); break;
        case kSibilance: sibilance = percentToUnit(v); break;
        case kMix: mix = percentToUnit(v); break;
        case kNoise: noise = percentToUnit(v); break;
        case kTone: tone = choiceValue(v); break;
        case kNoiseType: noiseType = choiceValue(v); break;
        case kChord: chord = choiceValue(v); break;
        case kVibrato: vibrato = percentToUnit(v); break;
        case kDrive: drive = percentToUnit(v); break;
        case kStereo: stereo = percentToUnit(v); break;
        case kFreeze: freeze = choiceValue(v) != 0; break;
        default: break;  // carrier, attack, release and formant are read as stored
    }
}

void VocoderNode::designCarrierBands() {
    // Moves only the carrier filters, while the voice is still analysed at the original
    // frequencies: +12 semitones doubles the shift, so the 150 Hz band drives a carrier band at
    // 300 Hz. Filter states are kept, so this can happen mid-sound.
    const float formant = std::clamp(params[kFormant], -24.0f, 24.0f);
    const float shift = std::pow(2.0f, formant / 12.0f);
    const float top = 0.45f * float(setupRate);
    for (int i = 0; i < bandTotal; ++i) {
        const float shifted = std::clamp(bands[i].frequency * shift, 20.0f, top);
        designBandPassBiquad(bands[i].carrier, shifted, bandQ, float(setupRate));
        loadLanes(i, bands[i].carrier, lanes[i / kLanes].carrier);
    }
    // Holds the raw parameter because process() compares against that, so a redesign happens only
    // after a change.
    appliedFormant = params[kFormant];
}

void VocoderNode::loadLanes(int band, const BiquadCoeffs& c, LaneBiquad& lane) {
    // Band 6, for example, is lane 2 of group 1; the caller picks the group.
    const int j = band % kLanes;
    lane.b0[j] = c.b0;
    lane.b1[j] = c.b1;
    lane.b2[j] = c.b2;
    lane.a1[j] = c.a1;
    lane.a2[j] = c.a2;
}

// Expects b within kBandCounts and a positive rate, which process() ensures. It clears all filter,
// envelope and oscillator history, but not the noise generator's word.
void VocoderNode::setUp(int b, int sr) {
    const float rate = float(sr);
    const float top = 0.45f * rate;
    setupRate = sr;
    bandTotal = kBandCounts[b];
    // Bands are spaced by a constant ratio: 16 bands give 50^(1/15), about 1.298.
    const float ratio = std::pow(kBandSpan, 1.0f / float(bandTotal - 1));
    // This is the Q of a band reaching halfway, in ratio, to each neighbour: about 3.82 for 16
    // bands. The factor 1.5 below narrows it to about 5.7.
    const float q0 = ratio > 1.0001f ? std::sqrt(ratio) / (ratio - 1.0f) : 4.0f;
    bandQ = 1.5f * q0;
    // Groups beyond the new count are cleared too, so a later, larger count cannot start from old
    // envelopes.
    for (Band& band : bands) band = Band{};
    for (BandLanes& group : lanes) group = BandLanes{};
    for (int i = 0; i < bandTotal; ++i) {
        Band& band = bands[i];
        BandLanes& group = lanes[i / kLanes];
        // At low sample rates the upper bands are held at 0.45 of the rate, below the Nyquist
        // limit.
        band.frequency = std::clamp(kLowestBandHz * std::pow(ratio, float(i)), 20.0f, top);
        designBandPassBiquad(band.modulator, band.frequency, bandQ, rate);
        loadLanes(i, band.modulator, group.modulator);
        // Lifts higher bands: the weight is 1 at 150 Hz and about 15.5 at 7500 Hz.
        group.weight[i % kLanes] = std::pow(band.frequency / kLowestBandHz, 0.7f);
        group.pan[i % kLanes] = float(i % 2);
    }
    // Must follow the loop: it reads the band frequencies, bandQ and setupRate, and refills the
    // carrier lanes just cleared.
    designCarrierBands();

    designHighPassBiquad(sibilanceHighPass, std::min(top, 4500.0f), 0.70710677f, rate);
    designBandPassBiquad(noiseBand, std::min(top, 1600.0f), 1.2f, rate);
    const float vowelHz[3] = {700.0f, 1150.0f, 2650.0f};
    for (int k = 0; k < 3; ++k) designBandPassBiquad(vowel[k], std::min(top, vowelHz[k]), 7.0f, rate);
    designBandPassBiquad(toneBand, std::min(top, 1600.0f), 1.3f, rate);

    stereoFactor = onePoleCoefficient(0.015f, rate);
    // Grows with the square root of the count: 8 bands give about 1.27, 32 about 2.55.
    outputGain = 0.45f * std::sqrt(float(bandTotal));
    toneLowPassFactor = 1.0f - std::exp(-kTwoPi * 1800.0f / rate);

    sibilanceState[0] = sibilanceState[1] = BiquadState{};
    pink[0] = pink[1] = pink[2] = 0.0f;
    brown = crackle = 0.0f;
    noiseBandState = toneBandState = BiquadState{};
    for (BiquadState& s : vowelState) s = BiquadState{};
    toneLowPass = 0.0f;
    std::fill(std::begin(stringLine), std::end(stringLine), 0.0f);
    stringIndex = 0;
    stringPrevious = 0.0f;
    vibratoPhase = 0.0f;
    // Starting phases are spread evenly over one cycle, so the saws do not all jump together at
    // the start.
    for (int k = 0; k < kVoices; ++k) phases[k] = float(k) / float(kVoices);
    smoothedStereo = stereo;

    carrierHz.coeff = onePoleCoefficient(0.02f, rate);
    mixSmoother.coeff = onePoleCoefficient(0.015f, rate);
    sibilanceSmoother.coeff = noiseSmoother.coeff = onePoleCoefficient(0.02f, rate);
    // Current and target are set together, so the first block starts at the settings instead of
    // gliding to them.
    carrierHz.current = carrierHz.target = params[kCarrier];
    mixSmoother.current = mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    sibilanceSmoother.current = sibilanceSmoother.target = std::clamp(sibilance, 0.0f, 1.0f);
    noiseSmoother.current = noiseSmoother.target = std::clamp(noise, 0.0f, 1.0f);
    setupBandIndex = b;
}

void VocoderNode::setChordMultipliers() {
    const Chord& c = kChords[std::clamp(chord, 0, 4)];
    // Integer division shares the seven voices among the notes: three notes get 3, 2 and 2 voices,
    // two notes get 4 and 3.
    for (int k = 0; k < kVoices; ++k) chordMultipliers[k] = c.notes[k * c.count / kVoices];
}

float VocoderNode::nextWhite() {
    // Xorshift never turns a nonzero word into zero, but would stay at zero forever, so the seed
    // must be nonzero.
    noiseWord ^= noiseWord << 13;
    noiseWord ^= noiseWord >> 17;
    noiseWord ^= noiseWord << 5;
    // Read as signed and scaled by about 2^-31, the word covers roughly -1 to 1.
    return float(int32_t(noiseWord)) * 4.656613e-10f;
}

float VocoderNode::nextNoise(float w) {
    switch (noiseType) {
        case 1:
            // Three leaky sums with different decay times add up to an approximate pink slope.
            pink[0] = 0.99765f * pink[0] + 0.099046f * w;
            pink[1] = 0.963f * pink[1] + 0.2965164f * w;
            pink[2] = 0.57f * pink[2] + 1.0526913f * w;
            return (pink[0] + pink[1] + pink[2] + 0.1848f * w) * 0.3f;
        case 2:
            brown = 0.99f * brown + 0.05f * w;
            return 3.0f * brown;
        case 3: return runBiquad(noiseBand, noiseBandState, w) * 2.4f;
        case 4:
            crackle *= 0.9f;
            // White noise exceeds 0.992 in about 0.4% of samples; the excess is stretched to a
            // click height between 0 and about 2, which then decays by a tenth per sample.
            if (w > 0.992f) crackle = (w - 0.992f) * 249.9995f;
            return 0.06f * w + crackle;
        default: return w;
    }
}

float VocoderNode::nextStack(float f, int toneIndex) {
    const float rate = float(setupRate);
    const float width = toneIndex == 1 ? 0.5f : 0.3f;
    const bool pulse = toneIndex == 1 || toneIndex == 2;
    float sum = 0.0f;
    for (int k = 0; k < kVoices; ++k) {
        // The limit of half a cycle per sample keeps high chord notes at or below Nyquist and lets
        // wrapUnit() suffice.
        const float dt = std::clamp(f * kDetune[k] * chordMultipliers[k] / rate, 0.0f, 0.5f);
        const float p = phases[k];
        float v = polyBlepSaw(p, dt);
        if (pulse) {
            // Subtracting a shifted saw leaves a pulse with no constant offset: at width 0.3 it
            // sits at -1.4 for 30% of the cycle and 0.6 for the rest.
            float q = p + 1.0f - width;
            if (q >= 1.0f) q -= 1.0f;
            v -= polyBlepSaw(q, dt);
        }
        sum += v;
        phases[k] = wrapUnit(p + dt);
    }
    // About 1 / sqrt(7), which holds seven voices of unrelated phase near the level of one.
    float t = 0.378f * sum;
    switch (toneIndex) {
        case 1: return t * 0.6f;
        case 2: return t * 0.65f;
        case 3:
            toneLowPass += (t - toneLowPass) * toneLowPassFactor + kDenormalGuard;
            return 1.1f * toneLowPass;
        case 7: {
            const float y700 = runBiquad(vowel[0], vowelState[0], t);
            const float y1150 = runBiquad(vowel[1], vowelState[1], t);
            const float y2650 = runBiquad(vowel[2], vowelState[2], t);
            return 2.4f * (y700 + 0.7f * y1150 + 0.4f * y2650 + 0.18f * t);
        }
        case 8: {
            const float y = runBiquad(toneBand, toneBandState, t);
            return 0.85f * std::tanh(1.5f * (1.3f * y + 0.55f * t));
        }
        default: return t;
    }
}

float VocoderNode::nextSingle(float f, int toneIndex) {
    const float dt = std::clamp(f / float(setupRate), 0.0f, 0.5f);
    const float x = kTwoPi * phases[0];
    float t = 0.0f;
    if (toneIndex == 4) {
        // Whole multiples of the phase, so every partial meets itself where the phase wraps.
        t = 0.75f * (0.85f * std::sin(x) + 0.55f * std::sin(2.0f * x) + 0.4f * std::sin(3.0f * x) +
                     0.28f * std::sin(4.0f * x) + 0.18f * std::sin(6.0f * x) + 0.12f * std::sin(8.0f * x));
    } else if (toneIndex == 6) {
        t = 0.45f * (std::sin(x) + 0.62f * std::sin(2.76f * x) + 0.49f * std::sin(5.4f * x) +
                     0.3f * std::sin(8.93f * x));
    } else {
        // The octave below needs its own phase: half of phases[0] would jump each time that wraps.
        t = 1.5f * (0.85f * std::sin(kTwoPi * phases[1]) + 0.75f * std::sin(x) + 0.18f * std::sin(2.0f * x));
        phases[1] = wrapUnit(phases[1] + 0.5f * dt);
    }
    phases[0] = wrapUnit(phases[0] + dt);
    return t;
}

float VocoderNode::nextString(float f, float w) {
    // At 48000 Hz and 110 Hz the period is 436 samples. The 20 Hz floor prevents division by zero,
    // and the upper limit keeps the index inside the line.
    const int period = std::clamp(int(float(setupRate) / std::max(f, 20.0f)), 2, kStringLength - 1);
    lastStringPeriod = period;
    const float y = stringLine[stringIndex];
    // The old sample is averaged with the one before it, so high partials fade first. The loop
    // gain of 0.993 stays below 1, so the noise fed in constantly cannot build up without bound.
    stringLine[stringIndex] = 0.993f * (0.65f * stringLine[stringIndex] + 0.35f * stringPrevious) + 0.4f * w + kDenormalGuard;
    stringPrevious = y;
    // The period follows the gliding carrier and vibrato sample by sample: an
    // index left past a shortened period wraps at once instead of running off
    // the end of the line.
    if (++stringIndex >= period) stringIndex = 0;
    return 0.55f * y;
}

float VocoderNode::nextTone(float f, int toneIndex, float w) {
    if (isStack(toneIndex)) return nextStack(f, toneIndex);
    if (toneIndex == 5) return nextString(f, w);
    return nextSingle(f, toneIndex);
}

VocoderNode::Frame VocoderNode::vocode(float c, float left, float right, bool twoChannels, float st, float a,
                                       float d) {
    const FloatLanes carrier = splat(c), voice[2] = {splat(left), splat(right)};
    const FloatLanes attack = splat(a), release = splat(d), spread = splat(st), one = splat(1.0f);
    const int channels = twoChannels ? 2 : 1;
    Frame sum{0.0f, 0.0f};
    for (int g = 0; g < bandTotal / kLanes; ++g) {
        BandLanes& group = lanes[g];
        const FloatLanes v = runLanes(group.carrier, group.carrierState, carrier) * group.weight;
        FloatLanes shaped[2];
        for (int ch = 0; ch < channels; ++ch) {
            // The voice filters run even while frozen, so their states are current when the
            // envelopes are released.
            const FloatLanes y = absLanes(runLanes(group.modulator, group.modulatorState[ch], voice[ch]));
            FloatLanes& env = group.envelope[ch];
            // The comparison selects per lane, so one band can rise at the attack rate while its
            // neighbour falls at the release rate. Freezing simply holds the envelopes.
            if (!freeze) env += (y - env) * (y > env ? attack : release) + kDenormalGuard;
        }
        if (!twoChannels) {
            shaped[0] = v * group.envelope[0];
        } else {
            // At full spread even bands sound only left, odd bands only right.
            shaped[0] = (one - group.pan * spread) * v * group.envelope[0];
            // With spread 0.5, an odd band plays at half gain on the left and full gain on the
            // right.
            shaped[1] = (one - (one - group.pan) * spread) * v * group.envelope[1];
        }
        // Summed band by band in order, as the scalar loop would.
        for (int j = 0; j < kLanes; ++j) sum.left += shaped[0][j];
        if (twoChannels)
            for (int j = 0; j < kLanes; ++j) sum.right += shaped[1][j];
    }
    return sum;
}

float VocoderNode::finish(float wet) const {
    // Drive blends towards a curve that raises quiet signals by up to 1.68 and cannot exceed 0.42.
    if (drive > 0.001f) wet += (0.42f * std::tanh(4.0f * wet) - wet) * drive;
    const float magnitude = std::fabs(wet);
    if (magnitude > 0.7f) {
        // The curve leaves 0.7 with slope 1, so there is no corner at the threshold; an input of
        // 1.0 comes out at about 0.93.
        const float clipped = std::min(0.7f + 0.3f * std::tanh((magnitude - 0.7f) / 0.3f), kBelowFullScale);
        wet = std::copysign(clipped, wet);
    }
    return wet;
}

void VocoderNode::process(float* x, int frames, int channels, int sampleRate) {
    if (!x || frames < 1 || channels < 1 || sampleRate < 1) return;
    const bool twoChannels = channels >= 2;
    stereoFlag = twoChannels;
    const int b = std::clamp(bandsIndex, 0, 4);
    // Must precede the smoother targets and filters below, since set-up gives them their
    // coefficients and starting values.
    if (b != setupBandIndex || sampleRate != setupRate) setUp(b, sampleRate);
    const float rate = float(sampleRate);

    carrierHz.target = params[kCarrier];
    mixSmoother.target = std::clamp(mix, 0.0f, 1.0f);
    sibilanceSmoother.target = std::clamp(sibilance, 0.0f, 1.0f);
    noiseSmoother.target = std::clamp(noise, 0.0f, 1.0f);
    // The share of the remaining distance covered per sample: 3 ms at 48000 Hz gives about 0.0069,
    // reaching 63% of a step after 3 ms.
    const float attack = 1.0f - std::exp(-1.0f / (std::max(params[kAttack], 0.1f) * 0.001f * rate));
    const float release = 1.0f - std::exp(-1.0f / (std::max(params[kRelease], 0.1f) * 0.001f * rate));
    setChordMultipliers();
    if (params[kFormant] != appliedFormant) designCarrierBands();

    for (int n = 0; n < frames; ++n) {
        float* frame = x + size_t(n) * size_t(channels);
        const float f0 = carrierHz.next();
        const float m = mixSmoother.next();
        const float sib = sibilanceSmoother.next();
        const float noiseShare = noiseSmoother.next();
        float f = f0;
        if (vibrato > 0.001f) {
            vibratoPhase = wrapUnit(vibratoPhase + 5.5f / rate);
            // Full vibrato swings the pitch by 3% each way: 110 Hz moves between 106.7 and 113.3
            // Hz.
            f = f * (1.0f + std::sin(kTwoPi * vibratoPhase) * vibrato * 0.03f);
        }
        const float w = nextWhite();
        // Noise and tone are both computed whatever their share, so neither has stale state when
        // the balance moves.
        const float noiseSample = nextNoise(w);
        const float t = nextTone(f, tone, w);
        smoothedStereo += (stereo - smoothedStereo) * stereoFactor;
        const float st = twoChannels ? smoothedStereo : 0.0f;
        const float c = t + (noiseSample - t) * noiseShare;

        // Both inputs are copied before the frame is overwritten; channels beyond the second pass
        // through untouched.
        const float left = frame[0];
        const float right = twoChannels ? frame[1] : 0.0f;
        const Frame sum = vocode(c, left, right, twoChannels, st, attack, release);
        // dry·(1 − m) + wet·m rather than dry + (wet − dry)·m: at full mix the
        // output is the wet sample itself, so a loud dry signal cannot round
        // the bounded wet path up to full scale.
        const float wetL = finish(outputGain * sum.left + runBiquad(sibilanceHighPass, sibilanceState[0], left) * sib);
        frame[0] = left * (1.0f - m) + wetL * m;
        if (twoChannels) {
            const float wetR =
                finish(outputGain * sum.right + runBiquad(sibilanceHighPass, sibilanceState[1], right) * sib);
            frame[1] = right * (1.0f - m) + wetR * m;
        }
    }
}

bool VocoderNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    const int n = std::clamp(bandTotal, 0, kMaxBands);
    for (int i = 0; i < kMaxBands; ++i) {
        if (i >= n) {
            out.vocoderBandDb[i] = -90.0f;
            continue;
        }
        // Shows the louder channel; in mono the second envelope is ignored.
        const float e = stereoFlag ? std::max(envelopeOf(i, 0), envelopeOf(i, 1)) : envelopeOf(i, 0);
        // The floor avoids the logarithm of zero, so a silent band reads -180 dB, while slots
        // beyond the band count read -90.
        out.vocoderBandDb[i] = std::clamp(20.0f * std::log10(std::max(e, 1e-9f)), -200.0f, 60.0f);
    }
    out.vocoderBandCount = float(n);
    out.vocoderFrozen = freeze ? 1.0f : 0.0f;
    return true;
}
