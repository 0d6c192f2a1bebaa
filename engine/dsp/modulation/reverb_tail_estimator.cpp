/*
 * Estimates decay time from envelopes fed in one sample at a time. step() waits for input, spots
 * its stop when the fast envelope drops far below the slow one, and holds for a quarter second to
 * rule out a pause. The wet level's falls of 5 and 25 dB are timed from the start of that hold.
 */
#include "engine/dsp/modulation/reverb_tail_estimator.h"

namespace {
constexpr float kInputStartLevel = 0.0056234f;  // -45 dB
constexpr float kStopRatio = 0.0501187f;        // fast envelope 26 dB under the slow one
constexpr float kResumeRatio = 0.1f;
constexpr float kMinus5Db = 0.5623413f;
constexpr float kMinus25Db = 0.0562341f;
constexpr float kAudibleWet = 0.0001f;
constexpr float kSilentGain = 1e-6f;
// Keeps the count within the integers a float holds exactly, as telemetry sends it as one.
constexpr uint32_t kStopCountWrap = 1u << 24;
}  // namespace

void ReverbTailEstimator::reset(int sampleRate) {
    state = kIdle;
    age = 0;
    holdCountdown = 0;
    ageAt5Db = ageAt25Db = -1;
    tailSamples = 0;
    holdLength = int64_t(0.25 * sampleRate);
    measureLimit = int64_t(20.0 * sampleRate);
    ageCap = int64_t(15.0 * sampleRate);
}

void ReverbTailEstimator::startMeasuring(float wetFast) {
    holdCountdown = holdLength;
    reference = wetFast;
    state = kHolding;
    age = 0;
    ageAt5Db = ageAt25Db = -1;
    tailSamples = 0;
}

// Each crossing is latched once, the 25 dB one at least a sample after the 5 dB one.
void ReverbTailEstimator::trackCrossings(float wetFast) {
    if (!(reference > 0.0f) || ageAt25Db >= 0) return;
    if (ageAt5Db >= 0) {
        if (wetFast <= reference * kMinus25Db) ageAt25Db = age;
    } else if (wetFast <= reference * kMinus5Db) {
        ageAt5Db = age;
    }
}

void ReverbTailEstimator::evaluate(float wetGain) {
    if (wetGain > kSilentGain && age <= measureLimit && ageAt25Db >= 1 && ageAt5Db >= 0) {
        // The 20 dB fall times three approximates the 60 dB decay.
        tailSamples = (ageAt25Db - ageAt5Db) * 3;
        state = kDone;
    } else if (wetGain <= kSilentGain || age > measureLimit) {
        state = kDone;
    }
}

void ReverbTailEstimator::step(float inFast, float inSlow, float wetFast, float wetGain) {
    switch (state) {
        case kIdle:
        case kDone:
            if (inFast > kInputStartLevel) {
                state = kActive;
                if (inSlow * kStopRatio > inFast) startMeasuring(wetFast);
            } else if (state == kDone && age < ageCap) {
                ++age;
            }
            return;
        case kActive:
            if (inSlow * kStopRatio > inFast) startMeasuring(wetFast);
            return;
        default: break;
    }
    ++age;
    trackCrossings(wetFast);
    if (state == kHolding) {
        // Resuming needs -20 dB against the -26 dB that began the hold, so the state does not
        // flicker.
        if (inFast > inSlow * kResumeRatio) {
            // A pause too short to count: the input carries on.
            state = kActive;
            ageAt5Db = ageAt25Db = -1;
            tailSamples = 0;
            return;
        }
        if (--holdCountdown > 0) return;
        stopCount = (stopCount + 1) % kStopCountWrap;
        state = wetFast * wetGain > kAudibleWet ? kMeasuring : kDone;
        // A short tail may have crossed both levels during the hold, so it can finish here.
        if (state == kMeasuring) evaluate(wetGain);
        return;
    }
    evaluate(wetGain);
}
