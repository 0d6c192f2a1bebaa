/*
 * Builds a telemetry record whose starting values read as silence and inactivity: the constructor
 * clears the storage, then overwrites the members for which zero would mislead.
 */
#include "engine/dsp/node_telemetry.h"

#include <cstring>

namespace {
// Needed for arrays, which the chained assignments below cannot set; a count of zero or less
// writes nothing.
void fill(float* values, int count, float value) {
    for (int i = 0; i < count; ++i) values[i] = value;
}
}  // namespace

NodeTelemetry::NodeTelemetry() {
    // Zero every byte first (the reserved field and the array padding too), so
    // a record copied between processes never carries stale memory.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    // These assignments must follow the clearing, which would wipe them. A level left at zero
    // would mean 0 dB, a strong signal, while gain-reduction members such as
    // compressorGainReductionDb stay at zero, which means no reduction.
    const float floor = kTelemetryFloorDb;
    gateLevelDbL = gateLevelDbR = gateDetectionDbL = gateDetectionDbR = gateGainDb = floor;
    compressorLevelDbL = compressorLevelDbR = scDuckedDbL = scDuckedDbR = floor;
    compressorDetectionDb = compressorDetectionDbL = compressorDetectionDbR = floor;
    scSource = -1;
    eqInputLevelDbL = eqInputLevelDbR = eqOutputLevelDbL = eqOutputLevelDbR = floor;
    deEsserInputLevelDbL = deEsserInputLevelDbR = deEsserDetectionDb = floor;
    limiterInputLevelDbL = limiterInputLevelDbR = limiterOutputLevelDbL = limiterOutputLevelDbR = floor;
    saturatorInputLevelDbL = saturatorInputLevelDbR = floor;
    saturatorOutputLevelDbL = saturatorOutputLevelDbR = floor;
    noiseSuppressionInputLevelDbL = noiseSuppressionInputLevelDbR = floor;
    noiseSuppressionOutputLevelDbL = noiseSuppressionOutputLevelDbR = floor;
    noiseSuppressionMix = 1.0f;
    gainOutputLevelDbL = gainOutputLevelDbR = floor;
    expanderInputLevelDbL = expanderInputLevelDbR = expanderDetectionDb = floor;
    delayDryDb = delayWetDb = delayFeedbackDb = floor;
    reverbDryDb = reverbWetDb = floor;
    // The 6 must not exceed the length of reverbBandDb, since fill has no bounds of its own.
    fill(reverbBandDb, 6, floor);
    flangerInDb = floor;
    ringModInDb = floor;
    chorusInDb = floor;
    phaserInDb = floor;
    pitchShifterInDb = floor;
    vibratoTraceHz = 800.0f;
    vibratoInDb = floor;
    envKeyedNoiseDetectionDb = floor;
    transientShaperLevelDb = floor;
    breathAirInputDb = floor;
    deBreathInputDb = deBreathRefDb = floor;
    deBreathNacThreshold = 0.35f;
    deBreathZcrCeilHz = 7500.0f;
}
