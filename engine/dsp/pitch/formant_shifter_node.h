#pragma once
// Node type 24: moves a voice's spectral envelope up or down by up to 12
// semitones without latency. Each 256-sample hop fits an LPC model to the
// recent input, warps its envelope and fits a second model to the warped
// one; every sample is whitened by the first and recoloured by the second,
// with coefficients gliding across the hop. Noisy frames are shifted less.
// process() runs on the mix thread.
#include <array>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class FormantShifterNode final : public DspNode {
public:
    static constexpr NodeType kType = 24;
    enum Param { kFormant = 0, kMix = 1, kQuality = 2, kOrder = 3, kParamCount = 4 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Formant", "st", -12.0f, 12.0f, 0.0f, 0},
        {1, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
        {2, "Quality", "", 0.0f, 2.0f, 0.0f, 0},
        {3, "Order", "", 0.0f, 2.0f, 1.0f, 0},
    };
    static constexpr int kMaxOrder = 28;
    static constexpr int kRingSize = 1024;
    static constexpr int kHop = 256;
    static constexpr int kBins = 129;

    explicit FormantShifterNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

    void setQuality(int q);
    int frameLength() const { return frameLength_; }
    int order() const { return order_; }

private:
    struct Channel {
        std::array<float, kMaxOrder + 1> xh{}, yh{};
        std::array<float, kMaxOrder + 1> aCur{}, aPrev{}, bCur{}, bPrev{};
        float gCur = 1.0f, gPrev = 1.0f;
        std::array<float, kRingSize> ring{};
    };

    void analyzeFrame(int c, int p, int n, float ratio);
    float filterSample(Channel& ch, float x, float t, int p);

    OnePoleSmoother ratio{1.0f, 1.0f, 1.0f};
    int smootherRate = 0;
    float mix = 1.0f;
    int order_ = 20;
    int frameLength_ = 512;
    std::array<float, 1024> window{};
    std::array<Channel, 2> channels_{};
    int ringPos = 0, hopCounter = 0;
    std::array<double, kMaxOrder + 1> lag{};
    std::array<std::array<float, kBins>, kMaxOrder + 1> cosTable{}, sinTable{};
    std::array<float, 1024> frame{};
    std::array<double, kMaxOrder + 1> autocorr{}, warpedAutocorr{};
    std::array<float, kBins> envelope{}, warped{};
};
