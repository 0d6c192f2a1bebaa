#include "engine/dsp/dynamics/gain_utility_node.h"
// The settled gain and the meters run over whole stretches; vectorise them
// whatever the build type's level.
#ifndef __clang__  // clang has no per-file level (it builds only the sanitizer runs)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dsp/dynamics/level_math.h"
#include "engine/dsp/primitives/stereo_peak_meter.h"
#include "engine/dsp/primitives/peak_follower_run.h"

using namespace dynamics;

namespace {
constexpr double kGlideSeconds = 0.008;
}  // namespace

GainUtilityNode::GainUtilityNode(uint32_t id) : DspNode(id) {}

void GainUtilityNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kGain: gainDb = v; break;
        case kPan: pan = percentToUnit(v); break;
        case kPhaseInvert: invert = v > kSwitchOn; break;
        default: break;
    }
}

void GainUtilityNode::reset() {
    outputEnvelope[0] = outputEnvelope[1] = 0.0f;
    snapGlides = true;
}

void GainUtilityNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1 || sampleRate < 1) return;
    const double k = 1.0 - std::exp(-1.0 / (kGlideSeconds * sampleRate));
    const float fall = peakReleaseFactor(sampleRate);
    const double gainTarget = (invert ? -1.0 : 1.0) * std::pow(10.0, double(gainDb) / 20.0);
    // Constant power: the two gains' squares always sum to 2, so the centre is unity.
    const double theta = (double(pan) * 0.5 + 0.5) * M_PI / 2.0;
    const double leftTarget = std::cos(theta) * M_SQRT2, rightTarget = std::sin(theta) * M_SQRT2;

    if (snapGlides) {
        gain = gainTarget, left = leftTarget, right = rightTarget;
        snapGlides = false;
    }
    // Once no glide can move (its next step adds exactly nothing) the gains
    // are constants and the block runs without them, bit for bit the same.
    const bool settled = gain + (gainTarget - gain) * k == gain && left + (leftTarget - left) * k == left &&
                         right + (rightTarget - right) * k == right;
    if (settled && channels == 2) {
        // Gain and pan as one float factor per side: within a float step of
        // the three-way product in double.
        applyStereoGainAndMeter(buf, frames, float(gain * left), float(gain * right), outputEnvelope, fall);
        return;
    }
    if (settled)
        applySteady(buf, frames, channels);
    else
        applyGliding(buf, frames, channels, k, gainTarget, leftTarget, rightTarget);
    meterOutput(buf, frames, channels, fall);
}

// Mono meters both sides from channel 0. The meters are read between blocks,
// so each stretch is followed as a whole.
void GainUtilityNode::meterOutput(const float* buf, int frames, int channels, float fall) {
    constexpr int kStretch = 256;
    const int second = channels == 1 ? 0 : 1;
    float magnitudes[2][kStretch];
    for (int start = 0; start < frames; start += kStretch) {
        const int count = std::min(kStretch, frames - start);
        // A non-finite sample meters as silence (as detectorSample has it),
        // written as a comparison so the stretch vectorises.
        for (int i = 0; i < count; ++i) {
            const float* frame = buf + size_t(start + i) * size_t(channels);
            const float left = std::fabs(frame[0]), right = std::fabs(frame[second]);
            magnitudes[0][i] = left <= std::numeric_limits<float>::max() ? left : 0.0f;
            magnitudes[1][i] = right <= std::numeric_limits<float>::max() ? right : 0.0f;
        }
        const float* const runs[2] = {magnitudes[0], magnitudes[1]};
        followPeakRuns(outputEnvelope, runs, count, fall);
    }
}

void GainUtilityNode::applySteady(float* buf, int frames, int channels) const {
    if (channels == 1) {
        for (int i = 0; i < frames; ++i) buf[i] = float(gain * buf[i]);
        return;
    }
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        frame[0] = float(gain * frame[0] * left);
        frame[1] = float(gain * frame[1] * right);
    }
}

void GainUtilityNode::applyGliding(float* buf, int frames, int channels, double k, double gainTarget,
                                   double leftTarget, double rightTarget) {
    for (int i = 0; i < frames; ++i) {
        gain += (gainTarget - gain) * k;
        left += (leftTarget - left) * k;
        right += (rightTarget - right) * k;
        float* frame = buf + size_t(i) * size_t(channels);
        if (channels == 1) {
            frame[0] = float(gain * frame[0]);
            continue;
        }
        frame[0] = float(gain * frame[0] * left);
        frame[1] = float(gain * frame[1] * right);
    }
}

bool GainUtilityNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.gainOutputLevelDbL = telemetryDb(outputEnvelope[0]);
    out.gainOutputLevelDbR = telemetryDb(outputEnvelope[1]);
    out.gainAppliedDb = telemetryDb(float(std::fabs(gain)));
    out.gainPan = pan * 100.0f;
    return true;
}
