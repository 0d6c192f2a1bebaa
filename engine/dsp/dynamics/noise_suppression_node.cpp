#include "engine/dsp/dynamics/noise_suppression_node.h"

#include <rnnoise.h>

#include <algorithm>
#include <cmath>

#include "engine/dsp/dynamics/level_math.h"

using namespace dynamics;

namespace {
// RNNoise works on 16-bit-scaled floats.
constexpr float kPcmScale = 32768.0f;
// Per-sample glide of the mix: about 10 ms at 48 kHz.
constexpr float kMixGlide = 0.002f;
// Meters read a bad sample as silence; otherwise one NaN would hold them at NaN for good.
float meterable(float x) { return std::isfinite(x) ? std::fabs(x) : 0.0f; }
constexpr float kTelemetryLatencyMs = 1000.0f * NoiseSuppressionNode::kLatency / NoiseSuppressionNode::kRate;
}  // namespace

NoiseSuppressionNode::NoiseSuppressionNode(uint32_t id) : DspNode(id), envelopeFall(peakReleaseFactor(kRate)) {
    denoiser = rnnoise_create(nullptr);
    ready = denoiser != nullptr && rnnoise_get_frame_size() == kFrame;
}

NoiseSuppressionNode::~NoiseSuppressionNode() { rnnoise_destroy(denoiser); }

void NoiseSuppressionNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (clampParam(kParams, kParamCount, index, value, v)) mixTarget = percentToUnit(v);
}

float NoiseSuppressionNode::mixSample(int channel, float x, float wet) {
    float& slot = dryRingFrames[ringFrame][channel][position];
    const float dry = slot;
    slot = x;
    if (channel == 0) followPeak(delayedDryEnvelope, meterable(dry), envelopeFall);
    const float y = dry * (1.0f - mix) + mix * wet;
    if (std::isfinite(y)) return y;
    ++rejectedSamples;
    return 0.0f;
}

void NoiseSuppressionNode::completeFrame() {
    vad = rnnoise_process_frame(denoiser, outputFrame, inputFrame);
    position = 0;
    ringFrame = (ringFrame + 1) % kDryFrames;
}

void NoiseSuppressionNode::process(float* io, int frames, int channels, int sampleRate) {
    if (!ready || !io || frames < 1 || channels < 1 || sampleRate != kRate) return;
    if (!mixStarted) {
        mix = mixTarget;
        mixStarted = true;
    }
    const float fall = envelopeFall;
    const int used = std::min(channels, 2);
    for (int i = 0; i < frames; ++i) {
        float* frame = io + size_t(i) * size_t(channels);
        const float x0 = frame[0];
        const float x1 = channels >= 2 ? frame[1] : x0;
        const float mono = channels >= 2 ? (x0 + x1) * 0.5f : x0;
        followPeak(inputEnvelope[0], meterable(x0), fall);
        followPeak(inputEnvelope[1], meterable(x1), fall);
        const float wet = outputFrame[position] / kPcmScale;
        mix += (mixTarget - mix) * kMixGlide;
        float y[2];
        y[0] = mixSample(0, x0, wet);
        if (used == 2) y[1] = mixSample(1, x1, wet);
        if (std::isfinite(mono)) {
            inputFrame[position] = mono * kPcmScale;
        } else {
            inputFrame[position] = 0.0f;
            ++rejectedSamples;
        }
        for (int ch = 0; ch < channels; ++ch) frame[ch] = y[std::min(ch, used - 1)];
        followPeak(outputEnvelope, std::fabs(y[0]), fall);
        if (++position == kFrame) completeFrame();
    }
}

bool NoiseSuppressionNode::snapshotTelemetry(NodeTelemetry& out) {
    if (!ready) return false;
    out.nodeId = nodeId;
    out.type = kType;
    out.noiseSuppressionInputLevelDbL = telemetryDb(inputEnvelope[0]);
    out.noiseSuppressionInputLevelDbR = telemetryDb(inputEnvelope[1]);
    out.noiseSuppressionOutputLevelDbL = telemetryDb(outputEnvelope);
    out.noiseSuppressionOutputLevelDbR = telemetryDb(outputEnvelope);
    out.noiseSuppressionVad = vad;
    out.noiseSuppressionRemovedDb = telemetryDb(delayedDryEnvelope) - telemetryDb(outputEnvelope);
    out.noiseSuppressionMix = mixTarget;
    out.noiseSuppressionLatencyMs = kTelemetryLatencyMs;
    return true;
}
