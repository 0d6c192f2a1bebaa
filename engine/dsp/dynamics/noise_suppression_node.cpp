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
// A sample that is not finite becomes 0 and is counted, never passed on.
float finiteOrCounted(float x, uint64_t& rejected) {
    const bool finite = std::isfinite(x);
    rejected += !finite;
    return finite ? x : 0.0f;
}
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
    for (int done = 0; done < frames;) {
        const int run = std::min(frames - done, kFrame - position);
        processRun(io + size_t(done) * size_t(channels), run, channels);
        done += run;
        if (position == kFrame) completeFrame();
    }
}

// The samples of a block that fall inside the frame being collected. The
// meters, the mix and the frame's dry slots stay in locals across the run,
// and every level a meter follows here is finite, so the followers take no
// branch: noisy audio rises and falls at random and a branch on it misses.
void NoiseSuppressionNode::processRun(float* io, int count, int channels) {
    const float fall = envelopeFall, target = mixTarget;
    const bool stereo = channels >= 2;
    float* const dry0 = dryRingFrames[ringFrame][0];
    float* const dry1 = dryRingFrames[ringFrame][1];
    float in0 = inputEnvelope[0], in1 = inputEnvelope[1], out = outputEnvelope, delayedDry = delayedDryEnvelope;
    float m = mix;
    uint64_t rejected = 0;
    const int end = position + count;
    for (int pos = position; pos < end; ++pos, io += channels) {
        const float x0 = io[0];
        const float x1 = stereo ? io[1] : x0;
        const float mono = stereo ? (x0 + x1) * 0.5f : x0;
        followFinitePeak(in0, meterable(x0), fall);
        followFinitePeak(in1, meterable(x1), fall);
        const float wet = outputFrame[pos] / kPcmScale;
        m += (target - m) * kMixGlide;
        const float d0 = dry0[pos];
        dry0[pos] = x0;
        followFinitePeak(delayedDry, meterable(d0), fall);
        const float y0 = finiteOrCounted(d0 * (1.0f - m) + m * wet, rejected);
        float y1 = y0;
        if (stereo) {
            const float d1 = dry1[pos];
            dry1[pos] = x1;
            y1 = finiteOrCounted(d1 * (1.0f - m) + m * wet, rejected);
        }
        inputFrame[pos] = finiteOrCounted(mono, rejected) * kPcmScale;
        io[0] = y0;
        for (int ch = 1; ch < channels; ++ch) io[ch] = y1;
        followFinitePeak(out, std::fabs(y0), fall);
    }
    position = end;
    mix = m;
    inputEnvelope[0] = in0;
    inputEnvelope[1] = in1;
    outputEnvelope = out;
    delayedDryEnvelope = delayedDry;
    rejectedSamples += rejected;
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
