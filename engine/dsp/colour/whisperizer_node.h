#pragma once
// Node type 27: turns a voice into a whisper with a noise vocoder: each of
// 8..32 bands of the voice shapes the matching band of noise. Breath colours
// the noise toward a breathy mid band, Sibilance adds back the voice above
// 4.5 kHz. Made by the node factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class WhisperizerNode final : public DspNode {
public:
    static constexpr NodeType kType = 27;
    enum Param { kMix = 0, kBreath = 1, kBands = 2, kAttack = 3, kRelease = 4, kSibilance = 5, kParamCount = 6 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},    {1, "Breath", "%", 0.0f, 100.0f, 65.0f, 0},
        {2, "Bands", "", 0.0f, 4.0f, 2.0f, 0},       {3, "Attack", "ms", 0.5f, 50.0f, 3.0f, 0},
        {4, "Release", "ms", 5.0f, 500.0f, 45.0f, 0}, {5, "Sibilance", "%", 0.0f, 100.0f, 50.0f, 0},
    };
    static constexpr int kMaxBands = 32;

    explicit WhisperizerNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

private:
    void configure(int bandIndex, int sampleRate);

    float mix = 1.0f, breath = 0.65f, sibilance = 0.5f;
    int32_t bandIndex = 2;
    float attackMs = 3.0f, releaseMs = 45.0f;

    int32_t configuredIndex = -1;
    int configuredRate = 0;
    int bandCount = 16;
    float noiseGain = 0.0f;
    struct Band {
        BiquadCoeffs coeffs;
        float weight = 1.0f;
        BiquadState analysis[2];
        BiquadState noise;
        float envelope[2] = {};
    };
    Band bands[kMaxBands];
    BiquadCoeffs sibilanceHighPass, breathBandPass;
    BiquadState sibilanceStates[2], breathState;
    uint32_t noiseState = 0x2545F491u;
    OnePoleSmoother mixSmoother, breathSmoother, sibilanceSmoother;
};
