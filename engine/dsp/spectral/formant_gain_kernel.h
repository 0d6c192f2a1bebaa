#pragma once
// Eight bands at a time of the stretcher's formant correction: the gain that
// moves each band's energy from the spectral envelope where its content came
// from to the envelope at its own place. The same operations in the same
// order as the one-band loop, so the gains agree bit for bit. Built for AVX2;
// the stretcher runs it where the processor has that.
// Real-time: no allocation.

struct FormantGainRow {
    const float* envelope;  // bands + 2 values, the last two 0
    float* gains;           // receives one gain per band
    int bands;
    float fftSize;
    bool followTransposition;  // the source frequency is transposed first
    float transpose, tonality, formant, invFormant;
};

bool formantGainWideAvailable();
// Gains of bands [0, n), n the largest multiple of 8 not above bands; answers n.
int formantGainsWide(const FormantGainRow& row);
