#pragma once
// Node types 7 and 8: one resonant high-pass or low-pass biquad with a
// cutoff and Q that glide over 20 ms. Reports a spectrum of its input. No
// latency; process() runs on the mix thread. Made only through
// makeFilterNode, which fixes the direction for the node's life.
#include <memory>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/eq/band_spectrum.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"

class FilterNode final : public DspNode {
public:
    static constexpr NodeType kHighPassType = 7;
    static constexpr NodeType kLowPassType = 8;
    enum Param { kCutoff = 0, kQ = 1, kParamCount = 2 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Cutoff", "Hz", 20.0f, 20000.0f, 1000.0f, 0},
        {1, "Q", "", 0.3f, 8.0f, 0.707f, 0},
    };
    // Where a new node starts instead of the table's cutoff: below the voice
    // for the high-pass, above its sibilance for the low-pass.
    static constexpr float kHighPassStartHz = 80.0f;
    static constexpr float kLowPassStartHz = 12000.0f;

    FilterNode(uint32_t nodeId, bool highPass);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return highPass ? kHighPassType : kLowPassType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;

    float cutoffHz() const { return targetCutoff; }
    float q() const { return targetQ; }

private:
    void glide(float step, int sampleRate);

    const bool highPass;
    float targetCutoff, targetQ;
    float smoothedCutoff, smoothedQ;
    BiquadCoeffs coeffs;
    float designedCutoff = -1.0f, designedQ = -1.0f;
    int designedRate = -1;
    float z1[2] = {0.0f, 0.0f}, z2[2] = {0.0f, 0.0f};
    InputSpectrum spectrum;
};

// The one way a filter node is made: high-pass for type 7, low-pass for 8.
std::unique_ptr<DspNode> makeFilterNode(uint32_t nodeId, bool highPass);
