#pragma once
// Node type 20: a channel vocoder whose modulator is the channel's own voice
// and whose carrier (tone stacks, single oscillators, a plucked string, noise)
// is made inside the node. Made by the node factory; process() runs on the
// mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/float_lanes.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class VocoderNode final : public DspNode {
public:
    static constexpr NodeType kType = 20;
    enum Param {
        kBands = 0,
        kCarrier = 1,
        kAttack = 2,
        kRelease = 3,
        kSibilance = 4,
        kMix = 5,
        kNoise = 6,
        kTone = 7,
        kNoiseType = 8,
        kChord = 9,
        kFormant = 10,
        kVibrato = 11,
        kDrive = 12,
        kStereo = 13,
        kFreeze = 14,
        kParamCount = 15
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Bands", "", 0.0f, 4.0f, 2.0f, 0},
        {1, "Carrier", "Hz", 50.0f, 400.0f, 110.0f, 0},
        {2, "Attack", "ms", 0.5f, 50.0f, 3.0f, 0},
        {3, "Release", "ms", 5.0f, 500.0f, 35.0f, 0},
        {4, "Sibilance", "%", 0.0f, 100.0f, 40.0f, 0},
        {5, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
        {6, "Noise", "%", 0.0f, 100.0f, 20.0f, 0},
        {7, "Tone", "", 0.0f, 9.0f, 0.0f, 0},
        {8, "Noise Type", "", 0.0f, 4.0f, 0.0f, 0},
        {9, "Chord", "", 0.0f, 4.0f, 0.0f, 0},
        {10, "Formant", "st", -12.0f, 12.0f, 0.0f, 0},
        {11, "Vibrato", "%", 0.0f, 100.0f, 0.0f, 0},
        {12, "Drive", "%", 0.0f, 100.0f, 0.0f, 0},
        {13, "Stereo", "%", 0.0f, 100.0f, 0.0f, 0},
        {14, "Freeze", "", 0.0f, 1.0f, 0.0f, 0},
    };
    static constexpr int kMaxBands = 32;
    static constexpr int kVoices = 7;
    static constexpr int kStringLength = 1024;

    explicit VocoderNode(uint32_t nodeId);
    ~VocoderNode() override;

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;

    // What the last set-up made, for tests: the band count and a band's
    // analysis frequency.
    int bandCount() const { return bandTotal; }
    float bandFrequency(int band) const { return bands[band].frequency; }
    // The plucked string's current period in samples, for tests.
    int stringPeriod() const { return lastStringPeriod; }

private:
    // What set-up designs for one band; the filters run from BandLanes.
    struct Band {
        float frequency = 0.0f;
        BiquadCoeffs modulator, carrier;
    };
    // Four neighbouring bands side by side: every band hears the same carrier
    // and voice sample, so four run as one vector, bit for bit as one by one.
    // The band counts are all multiples of four.
    struct LaneBiquad {
        FloatLanes b0{}, b1{}, b2{}, a1{}, a2{};
    };
    struct LaneState {
        FloatLanes s1{}, s2{};
    };
    struct BandLanes {
        LaneBiquad modulator, carrier;
        FloatLanes weight{}, pan{};
        LaneState modulatorState[2], carrierState;
        FloatLanes envelope[2]{};
    };
    static constexpr int kLanes = 4;
    static constexpr int kMaxGroups = kMaxBands / kLanes;

    float envelopeOf(int band, int channel) const { return lanes[band / kLanes].envelope[channel][band % kLanes]; }
    void loadLanes(int band, const BiquadCoeffs& c, LaneBiquad& lane);

    struct Frame {
        float left, right;
    };

    void setUp(int bandIndex, int sampleRate);
    void designCarrierBands();
    void setChordMultipliers();
    float nextWhite();
    float nextNoise(float white);
    float nextStack(float f, int tone);
    float nextSingle(float f, int tone);
    float nextString(float f, float white);
    float nextTone(float f, int tone, float white);
    Frame vocode(float carrier, float left, float right, bool stereo, float stereoAmount, float attack,
                 float release);
    float finish(float wet) const;

    float params[kParamCount];
    int bandsIndex = 2, tone = 0, noiseType = 0, chord = 0;
    float sibilance = 0.4f, mix = 1.0f, noise = 0.2f, vibrato = 0.0f, drive = 0.0f, stereo = 0.0f;
    bool freeze = false;

    int setupBandIndex = -1, setupRate = 0;
    int bandTotal = 0;
    float bandQ = 4.0f;
    float appliedFormant = -999.0f;
    Band bands[kMaxBands];
    BandLanes lanes[kMaxGroups];

    float phases[kVoices] = {};
    float chordMultipliers[kVoices] = {1, 1, 1, 1, 1, 1, 1};
    float vibratoPhase = 0.0f;
    float stringLine[kStringLength] = {};
    int stringIndex = 0;
    float stringPrevious = 0.0f;
    int lastStringPeriod = 0;

    uint32_t noiseWord = 0x2545F491u;
    float pink[3] = {0.0f, 0.0f, 0.0f};
    float brown = 0.0f, crackle = 0.0f;
    BiquadCoeffs noiseBand;
    BiquadState noiseBandState;

    float toneLowPass = 0.0f, toneLowPassFactor = 1.0f;
    BiquadCoeffs vowel[3], toneBand;
    BiquadState vowelState[3], toneBandState;

    BiquadCoeffs sibilanceHighPass;
    BiquadState sibilanceState[2];
    float outputGain = 1.0f;

    OnePoleSmoother carrierHz, mixSmoother, sibilanceSmoother, noiseSmoother;
    float smoothedStereo = 0.0f, stereoFactor = 1.0f;
    bool stereoFlag = false;
};
