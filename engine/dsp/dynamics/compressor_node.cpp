/*
 * Turns the level of the first two channels into one gain and multiplies every channel by it. Each
 * frame is band-limited for detection, followed by peak envelopes, mapped to a gain in dB, and
 * glided in linear amplitude before make-up is applied. Envelopes and gain persist between blocks,
 * while the coefficients are derived again from the stored parameters at each block.
 */
#include "engine/dsp/dynamics/compressor_node.h"

#include "engine/dsp/dynamics/level_math.h"

using namespace dynamics;

namespace {
// Make-up changes glide instead of stepping the level.
constexpr float kMakeupGlideMs = 8.0f;

// Gain in dB (0 or negative) for a detector level: unity up to the knee, a
// quadratic blend across it, then the ratio's straight line.
float compressionDb(float level, float threshold, float knee, float slope) {
    // A knee of 0 never reaches the division by knee below, because any level is caught either
    // here or by the straight line. With threshold -18, knee 6 and slope -2/3, a level of -18
    // gives -0.5 dB.
    if (slope == 0.0f || level <= threshold - knee / 2.0f) return 0.0f;
    if (level < threshold + knee / 2.0f) {
        const float into = level - (threshold - knee / 2.0f);
        return slope * into * into / (2.0f * knee);
    }
    return (level - threshold) * slope;
}
}  // namespace

CompressorNode::CompressorNode(uint32_t id) : DspNode(id) {
    for (int i = 0; i < kParamCount; ++i) params[i] = kParams[i].defaultValue;
}

void CompressorNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (clampParam(kParams, kParamCount, index, value, v)) params[index] = v;
}

void CompressorNode::setMonitorMode(int mode) {
    if (mode == kMonitorOff || mode == kMonitorDetector) monitorMode = mode;
}

// Called at the start of each block. The first call or a new rate sets the smoother straight to
// its target, so playback does not open with a glide; later calls just move the target.
void CompressorNode::prepareMakeup(int sampleRate) {
    const float target = dbToAmplitude(params[kMakeupGain]);
    if (!makeupReady || makeupRate != sampleRate) {
        setSmootherTime(makeup, kMakeupGlideMs, float(sampleRate));
        makeup.current = target;
        makeupReady = true;
        makeupRate = sampleRate;
    }
    makeup.target = target;
}

float CompressorNode::nextGain(float detection, float slope, float attack, float release) {
    const float level = amplitudeToDb(detection, kDetectorFloor);
    const float knee = params[kKnee];
    const float target = dbToAmplitude(compressionDb(level, params[kThreshold], knee, slope));
    // The factor is the share of the distance that remains after one sample, so values nearer 1
    // move more slowly. From gain 1 towards 0.5, a factor of 0.9 gives 0.95.
    const float factor = gain > target ? attack : release;
    gain = target + (gain - target) * factor;
    return gain;
}

void CompressorNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1 || sampleRate < 1) return;
    prepareMakeup(sampleRate);
    const float slope = compressionSlope(params[kRatio]);
    const float attack = glideFactor(params[kAttack], sampleRate);
    const float release = glideFactor(params[kRelease], sampleRate);
    const float fall = peakReleaseFactor(sampleRate);
    detector.configure(params[kSidechainHighPass], params[kSidechainLowPass], sampleRate);
    const bool stereo = channels >= 2;

    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float x0 = detectorSample(frame[0]);
        const float x1 = stereo ? detectorSample(frame[1]) : 0.0f;
        float d0 = x0, d1 = x1;
        detector.filter(d0, d1, stereo);
        followPeak(rawEnvelope[0], std::fabs(x0), fall);
        followPeak(rawEnvelope[1], std::fabs(stereo ? x1 : x0), fall);
        // The louder channel drives the shared gain, which keeps the stereo image from shifting
        // when one side peaks.
        followPeak(detectionEnvelope, stereo ? std::max(std::fabs(d0), std::fabs(d1)) : std::fabs(d0), fall);
        followPeak(filteredEnvelope[0], std::fabs(d0), fall);
        followPeak(filteredEnvelope[1], std::fabs(stereo ? d1 : d0), fall);
        const float g = nextGain(detectionEnvelope, slope, attack, release);

        // The envelopes and gain have already advanced by this point, so compression resumes at
        // the right depth when monitoring ends.
        if (monitorMode == kMonitorDetector) {
            frame[0] = d0;
            if (stereo) frame[1] = d1;
            continue;
        }
        const float applied = makeup.next() * g;
        for (int c = 0; c < channels; ++c) frame[c] *= applied;
    }
}

bool CompressorNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.compressorLevelDbL = telemetryDb(rawEnvelope[0]);
    out.compressorLevelDbR = telemetryDb(rawEnvelope[1]);
    out.compressorDetectionDb = telemetryDb(detectionEnvelope);
    out.compressorDetectionDbL = telemetryDb(filteredEnvelope[0]);
    out.compressorDetectionDbR = telemetryDb(filteredEnvelope[1]);
    // Read from the glided gain before make-up, so make-up does not hide the reduction.
    out.compressorGainReductionDb = telemetryDb(gain);
    out.compressorMonitorMode = monitorMode;
    return true;
}
