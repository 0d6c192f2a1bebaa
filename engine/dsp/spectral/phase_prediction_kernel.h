#pragma once
// Eight output bands at a time of the stretcher's phase prediction, for a
// block whose frequencies are mapped: the bands' energies and inputs taken
// from their mapped input positions, and their outputs advanced by the
// input's phase change and turned as their partial moves. Built for AVX2 with
// FMA; the stretcher runs it where the processor has those and does the
// remaining bands (and every band elsewhere) one at a time.
// Real-time: no allocation.

// One channel's records, seen as floats: bands of 7 (input, prevInput,
// output as re/im pairs, inputEnergy), predictions of 3 (energy, input re/im),
// map points of 2 (inputBin, freqGrad), one anchor offset per band.
struct PhasePredictionRow {
    float* bands;
    float* predictions;
    const float* map;
    const float* anchorOffset;
    int count;         // bands in the row
    float phaseStep;   // one band's phase advance over a hop
    float turnRe, turnIm;  // the rotation by -phaseStep
};

bool phasePredictionWideAvailable();
// Predicts bands [0, n) with n the largest multiple of 8 not above count;
// answers n. Call only where phasePredictionWideAvailable() says so.
int predictMappedBandsWide(const PhasePredictionRow& row);
