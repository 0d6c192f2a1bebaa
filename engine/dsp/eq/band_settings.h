#pragma once
// What a plain and a dynamic EQ band share: the targets clients set and the
// filter gliding towards them, the ranges a node holds them to, and the
// edits both nodes take the same way.
#include "engine/dsp/eq/eq_band_type.h"
#include "engine/dsp/eq/gliding_band.h"

struct BandSettings {
    int id = 0;
    EqBandType bandType = EqBandType::Bell;
    float frequency = 1000.0f;  // targets; the filter glides towards them
    float gainDb = 0.0f;
    float q = 1.0f;
    bool enabled = true;
    GlidingBand filter;
};

struct BandRanges {
    float minFrequency, maxFrequency;
    float minGainDb, maxGainDb;
    float minQ, maxQ;
};

// The band with `bandId` among [first, last), or null.
template <class Band>
Band* findBandWithId(Band* first, Band* last, int bandId) {
    for (Band* band = first; band != last; ++band)
        if (band->id == bandId) return band;
    return nullptr;
}

// Stores clamped settings and enables the band; a `fresh` band's filter
// starts at them instead of gliding from where it was.
void storeBandSettings(BandSettings& band, bool fresh, EqBandType type, float frequency, float gainDb, float q,
                       const BandRanges& ranges);

// Edits 0 frequency, 1 gain, 2 Q or 3 shape (a float mapped by `shapeOf`)
// within the ranges; false for any other setting, left to the node.
bool editBandSetting(BandSettings& band, int which, float value, const BandRanges& ranges,
                     EqBandType (*shapeOf)(int requested));

// Switches a band on or off; one switched on restarts its filter at its
// targets. False when nothing changed.
bool switchBand(BandSettings& band, bool enabled);
