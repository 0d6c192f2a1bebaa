/*
 * Turns the louder of channels 0 and 1 into one gain that scales all channels of a frame alike.
 * process() converts the parameters once per block, then for each sample filters a copy of the
 * input, follows its peak and hands the envelope to step(), a four-state machine that moves the
 * gain linearly between the closed gain and 1. closedGain() supplies that lower end. The state,
 * gain, envelopes and hold counter carry over from block to block.
 */
#include "engine/dsp/dynamics/gate_node.h"

#include "engine/dsp/dynamics/level_math.h"

using namespace dynamics;

namespace {
// A Range change glides over this time instead of clicking.
constexpr float kFloorGlideMs = 15.0f;
// Detector floor of the expansion curve (-180 dB).
constexpr float kExpanderFloor = 1e-9f;

// Step that crosses the full 0 to 1 range in `ms`: 1 ms at 48000 Hz gives 1/48. Times under one
// sample count as one, so the step never exceeds 1.
float rampStep(float ms, int sampleRate) { return 1.0f / std::max(float(sampleRate) * ms / 1000.0f, 1.0f); }
}  // namespace

GateNode::GateNode(uint32_t id) : DspNode(id) {
    for (int i = 0; i < kParamCount; ++i) params[i] = kParams[i].defaultValue;
}

void GateNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (clampParam(kParams, kParamCount, index, value, v)) params[index] = v;
}

// The first block and a rate change start directly at the range gain; later changes only move the
// target, and closedGain() glides there.
void GateNode::prepareFloor(int sampleRate) {
    const float rangeGain = dbToAmplitude(params[kRange]);
    if (!floorReady || floorRate != sampleRate) {
        setSmootherTime(floorSmoother, kFloorGlideMs, float(sampleRate));
        floorSmoother.current = rangeGain;
        floorReady = true;
        floorRate = sampleRate;
    }
    floorSmoother.target = rangeGain;
}

float GateNode::closedGain() {
    if (params[kDownwardExpander] <= kSwitchOn) return floorSmoother.next();
    const float level = amplitudeToDb(detectionEnvelope, kExpanderFloor);
    // Threshold -45, ratio 2 and level -60 give (-60 + 45) * 1 = -15 dB. The clamp below keeps the
    // result between Range and 0 dB, so a level above the threshold yields a gain of 1.
    const float below = (level - params[kThreshold]) * (params[kRatio] - 1.0f);
    return dbToAmplitude(std::max(params[kRange], std::min(0.0f, below)));
}

void GateNode::step(const Thresholds& t, float closed) {
    const bool opening = detectionEnvelope >= t.open;
    const bool stillSpeaking = detectionEnvelope >= t.close;
    switch (state) {
        case State::Closed:
            gain = closed;
            if (opening) state = State::Attack;
            break;
        case State::Attack:
            // The ramp runs on to 1 even if the level drops meanwhile; only Open looks at the
            // close threshold.
            gain += t.attackStep;
            if (gain >= 1.0f) {
                gain = 1.0f;
                state = State::Open;
                holdCounter = t.holdSamples;
            }
            break;
        case State::Open:
            if (stillSpeaking) {
                // Each sample at or above the close level reloads the full hold, so only an
                // unbroken quiet stretch uses it up.
                holdCounter = t.holdSamples;
                holding = false;
            } else if (holdCounter > 0) {
                holding = true;
                --holdCounter;
            } else {
                holding = false;
                state = State::Release;
            }
            break;
        case State::Release:
            // Reopening needs just the close level, not the open one, and ramps up from the gain
            // reached so far.
            if (stillSpeaking) {
                state = State::Attack;
                break;
            }
            gain -= t.releaseStep;
            if (gain <= closed) {
                gain = closed;
                state = State::Closed;
            }
            break;
    }
}

void GateNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1 || sampleRate < 1) return;
    const float threshold = params[kThreshold];
    Thresholds t;
    t.open = dbToAmplitude(threshold);
    // Threshold -45 with hysteresis 6 opens at -45 dB and starts the hold below -51 dB.
    t.close = dbToAmplitude(threshold - params[kHysteresis]);
    t.attackStep = rampStep(params[kAttack], sampleRate);
    t.releaseStep = rampStep(params[kRelease], sampleRate);
    t.holdSamples = std::max(int(float(sampleRate) * params[kHold] / 1000.0f), 0);
    prepareFloor(sampleRate);
    detector.configure(params[kSidechainHighPass], params[kSidechainLowPass], sampleRate);
    const float fall = peakReleaseFactor(sampleRate);
    const bool stereo = channels >= 2;

    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        const float x0 = detectorSample(frame[0]);
        const float x1 = stereo ? detectorSample(frame[1]) : x0;
        float d0 = x0, d1 = x1;
        detector.filter(d0, d1, stereo);
        if (!stereo) d1 = d0;
        followPeak(detectionEnvelope, std::max(std::fabs(d0), std::fabs(d1)), fall);
        followPeak(filteredEnvelope[0], std::fabs(d0), fall);
        followPeak(filteredEnvelope[1], std::fabs(d1), fall);
        followPeak(rawEnvelope[0], std::fabs(x0), fall);
        followPeak(rawEnvelope[1], std::fabs(x1), fall);
        // closedGain() runs in every state, so with the expander off the floor glide also advances
        // while the gate is open.
        step(t, closedGain());
        for (int c = 0; c < channels; ++c) frame[c] *= gain;
    }
}

bool GateNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.gateLevelDbL = telemetryDb(rawEnvelope[0]);
    out.gateLevelDbR = telemetryDb(rawEnvelope[1]);
    out.gateDetectionDbL = telemetryDb(filteredEnvelope[0]);
    out.gateDetectionDbR = telemetryDb(filteredEnvelope[1]);
    switch (state) {
        case State::Closed: out.gateState = kShowClosed; break;
        case State::Attack: out.gateState = kShowAttack; break;
        case State::Open: out.gateState = holding ? kShowHolding : kShowOpen; break;
        case State::Release: out.gateState = kShowRelease; break;
    }
    out.gateGainDb = telemetryDb(gain);
    return true;
}
