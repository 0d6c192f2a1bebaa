/*
 * Holds an EQ band's target settings within the node's ranges and decides when its filter restarts
 * at them. Frequency, gain and Q edits move only the targets, while a change of shape also clears
 * the filter's designed flag.
 */
#include "engine/dsp/eq/band_settings.h"

void storeBandSettings(BandSettings& band, bool fresh, EqBandType type, float frequency, float gainDb, float q,
                       const BandRanges& ranges) {
    frequency = clampBandValue(frequency, ranges.minFrequency, ranges.maxFrequency);
    gainDb = clampBandValue(gainDb, ranges.minGainDb, ranges.maxGainDb);
    q = clampBandValue(q, ranges.minQ, ranges.maxQ);
    // Runs after the clamping, so the filter starts at the same values that are stored as targets.
    if (fresh) band.filter.restart(frequency, gainDb, q);
    band.bandType = type;
    band.frequency = frequency;
    band.gainDb = gainDb;
    band.q = q;
    band.enabled = true;
    band.filter.designed = false;
}

bool editBandSetting(BandSettings& band, int which, float value, const BandRanges& ranges,
                     EqBandType (*shapeOf)(int requested)) {
    switch (which) {
        case 0: band.frequency = clampBandValue(value, ranges.minFrequency, ranges.maxFrequency); return true;
        case 1: band.gainDb = clampBandValue(value, ranges.minGainDb, ranges.maxGainDb); return true;
        case 2: band.q = clampBandValue(value, ranges.minQ, ranges.maxQ); return true;
        case 3:
            band.bandType = shapeOf(truncatedBandType(value));
            band.filter.designed = false;
            return true;
        default: return false;
    }
}

bool switchBand(BandSettings& band, bool enabled) {
    // Enabling a band that is already on ends here, which keeps its filter from being restarted in
    // the middle of a glide.
    if (band.enabled == enabled) return false;
    band.enabled = enabled;
    if (enabled) band.filter.restart(band.frequency, band.gainDb, band.q);
    return true;
}
