/*
 * Follows the louder of the first two channels with a peak envelope, maps its dB level through a
 * static curve and glides one linear gain towards the result, frame by frame. Both modes share
 * this path and differ in the curve, the type number and two defaults. Envelopes and gain carry
 * over between blocks.
 */
#include "engine/dsp/dynamics/expander_node.h"

#include "engine/dsp/dynamics/level_math.h"

using namespace dynamics;

ExpanderNode::ExpanderNode(uint32_t id, Mode m) : DspNode(id), mode(m) {
    for (int i = 0; i < kParamCount; ++i) params[i] = kParams[i].defaultValue;
    if (mode == Mode::Upward) {
        params[kThreshold] = kUpwardThresholdDb;
        params[kRange] = kUpwardRangeDb;
    }
}

void ExpanderNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (clampParam(kParams, kParamCount, index, value, v)) params[index] = v;
}

// Gain in dB for a detector level. Downward mode works below the threshold
// (0 or negative), upward above it (0 or positive); a knee of K dB centred on
// the threshold blends into the straight line quadratically.
float ExpanderNode::targetDb(float level) const {
    const float slope = params[kRatio] - 1.0f;
    // A ratio of 1 gives slope 0, so the target is 0 dB at any level in either mode.
    if (!(slope > 0.0f)) return 0.0f;
    const float t = params[kThreshold], k = params[kKnee], range = params[kRange];
    if (mode == Mode::Downward) {
        float g = 0.0f;
        if (k <= 0.0f)
            g = level < t ? (level - t) * slope : 0.0f;
        else if (level >= t + k / 2.0f)
            g = 0.0f;
        else if (level <= t - k / 2.0f)
            g = (level - t) * slope;
        else {
            // d runs from 0 at the knee's top to K at its bottom, where the curve meets the line.
            // With threshold -45, ratio 2 and knee 6, a level of -45 gives d = 3 and -9/12 = -0.75
            // dB.
            const float d = t - level + k / 2.0f;
            g = -slope * d * d / (2.0f * k);
        }
        return std::max(-range, g);
    }
    float g = 0.0f;
    if (k <= 0.0f)
        g = level > t ? (level - t) * slope : 0.0f;
    else if (level <= t - k / 2.0f)
        g = 0.0f;
    else if (level >= t + k / 2.0f)
        g = (level - t) * slope;
    else {
        // Here d grows from the knee's lower edge; at d = K the lift is slope * K / 2, the
        // straight line's value there.
        const float d = level - (t - k / 2.0f);
        g = slope * d * d / (2.0f * k);
    }
    return std::min(range, g);
}

void ExpanderNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1 || sampleRate < 1) return;
    const float attack = glideFactor(params[kAttack], sampleRate);
    const float release = glideFactor(params[kRelease], sampleRate);
    const float fall = peakReleaseFactor(sampleRate);
    const bool stereo = channels >= 2;
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float a0 = std::fabs(detectorSample(frame[0]));
        const float a1 = stereo ? std::fabs(detectorSample(frame[1])) : a0;
        followPeak(rawEnvelope[0], a0, fall);
        followPeak(rawEnvelope[1], a1, fall);
        followPeak(detectionEnvelope, std::max(a0, a1), fall);
        const float target = dbToAmplitude(targetDb(amplitudeToDb(detectionEnvelope, kDetectorFloor)));
        // Attack times a rising gain and release a falling one in both modes, so downward mode
        // opens with attack and closes with release.
        gain = target + (gain - target) * (target > gain ? attack : release);
        for (int c = 0; c < channels; ++c) frame[c] *= gain;
    }
}

bool ExpanderNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = type();
    out.expanderInputLevelDbL = telemetryDb(rawEnvelope[0]);
    out.expanderInputLevelDbR = telemetryDb(rawEnvelope[1]);
    out.expanderDetectionDb = telemetryDb(detectionEnvelope);
    out.expanderGainReductionDb = telemetryDb(gain);
    return true;
}
