#pragma once
// The Kaiser window of the STFT, shaped by the overlap ratio and normalised so
// that the squares of samples one hop apart sum to 1 (perfect reconstruction
// when the same window analyses and synthesises).
#include <vector>

double besselI0(double x);

// Fills `window` (blockSamples values) for frames `interval` samples apart.
void designKaiserWindow(std::vector<float>& window, int blockSamples, int interval);

// An analysis window of `length` samples that rises over all but the last
// (blockSamples - peak) of them, as a Kaiser window of twice that rise would,
// and falls exactly as `synthesis` does after its `peak`.
void designLongRiseWindow(std::vector<float>& window, const std::vector<float>& synthesis, int peak, int length);
