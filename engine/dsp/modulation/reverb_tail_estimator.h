#pragma once
// Watches a reverb's input and wet level and, each time the input stops,
// estimates the decay time from how long the wet level takes to fall from
// -5 dB to -25 dB under its level at the stop. Runs once per frame on the
// mix thread; plain state, no allocation.
#include <cstdint>

struct ReverbTailEstimator {
    enum State : int32_t { kIdle = 0, kActive = 1, kHolding = 2, kMeasuring = 3, kDone = 4 };

    int32_t state = kIdle;
    int64_t age = 0;  // samples since the last stop
    int64_t holdCountdown = 0;
    float reference = 0.0f;  // wet level at the stop
    int64_t ageAt5Db = -1, ageAt25Db = -1;
    int64_t tailSamples = 0;
    uint32_t stopCount = 0;  // 24 bits
    int64_t holdLength = 0, measureLimit = 0, ageCap = 0;

    // Back to idle with the limits for a rate; the stop count carries on.
    void reset(int sampleRate);
    // One frame: the input's fast and slow envelopes, the wet fast envelope
    // and the wet gain in force.
    void step(float inFast, float inSlow, float wetFast, float wetGain);

private:
    void startMeasuring(float wetFast);
    void trackCrossings(float wetFast);
    void evaluate(float wetGain);
};
