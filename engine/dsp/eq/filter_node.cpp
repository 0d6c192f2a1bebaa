#include "engine/dsp/eq/filter_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/eq/cookbook_biquad.h"
#include "engine/dsp/eq/trusted_sample.h"

namespace {
constexpr float kGlideSeconds = 0.02f;
// Redesign steps of the glide; below them the change is inaudible.
constexpr float kCutoffStepHz = 0.01f;
constexpr float kQStep = 0.0001f;
// At or above half the rate the design folds over and its poles leave the
// unit circle (a 12 kHz low-pass at 22050 Hz would ring up without bound), so
// the cutoff stays just below. At 44100 Hz and above every cutoff of the
// table is designed as asked.
constexpr float kMaxCutoffOfRate = 0.49f;
}  // namespace

FilterNode::FilterNode(uint32_t id, bool isHighPass)
    : DspNode(id),
      highPass(isHighPass),
      targetCutoff(isHighPass ? kHighPassStartHz : kLowPassStartHz),
      targetQ(kParams[kQ].defaultValue),  // about Butterworth: flat up to the corner, -3 dB at it
      smoothedCutoff(targetCutoff),
      smoothedQ(targetQ) {}

std::unique_ptr<DspNode> makeFilterNode(uint32_t nodeId, bool highPass) {
    return std::make_unique<FilterNode>(nodeId, highPass);
}

void FilterNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    if (index == kCutoff) targetCutoff = v;
    else targetQ = v;
}

void FilterNode::glide(float step, int sr) {
    smoothedCutoff += (targetCutoff - smoothedCutoff) * step;
    smoothedQ += (targetQ - smoothedQ) * step;
    if (designedRate == sr && std::fabs(smoothedCutoff - designedCutoff) <= kCutoffStepHz &&
        std::fabs(smoothedQ - designedQ) <= kQStep)
        return;
    const float cutoff = std::min(smoothedCutoff, kMaxCutoffOfRate * float(sr));
    coeffs = designCookbookBiquad(highPass ? EqBandType::HighPass : EqBandType::LowPass, cutoff, 0.0f, smoothedQ,
                                  float(sr));
    designedCutoff = smoothedCutoff;
    designedQ = smoothedQ;
    designedRate = sr;
}

void FilterNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    const bool stereo = channels >= 2;
    // The spectrum shows the filter's input: the ring takes the whole block first.
    for (int i = 0; i < frames; ++i) {
        const float* frame = buf + size_t(i) * size_t(channels);
        spectrum.push(stereo ? (frame[0] + frame[1]) * 0.5f : frame[0]);
    }
    const float step = 1.0f - std::exp(-1.0f / (kGlideSeconds * float(sr)));
    const int filtered = stereo ? 2 : 1;
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        glide(step, sr);
        for (int c = 0; c < filtered; ++c)
            frame[c] = runBiquad(coeffs, trustedSample(frame[c], rejectedSamples), z1[c], z2[c]);
    }
    spectrum.refresh(sr, true);
}

bool FilterNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = type();
    std::copy(spectrum.levelsDb.begin(), spectrum.levelsDb.end(), out.eqSpectrumDb);
    return true;
}
