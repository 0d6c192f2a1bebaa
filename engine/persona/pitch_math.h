#pragma once
// The arithmetic around the voices' pitch models: the log-mel front end of the
// RMVPE model, its salience decoding, stretching a track to the feature frame
// grid and quantising it to the generator's coarse bins.
#include <cstdint>
#include <vector>

// The mel basis the spectrogram is weighted with: kMelBands rows of kMelBins,
// one per bin of a kMelFft-point transform up to Nyquist. A basis file must
// have exactly this shape.
inline constexpr int kMelFft = 1024;
inline constexpr int kMelBins = kMelFft / 2 + 1;
inline constexpr int kMelBands = 128;

// In-place forward transform, no scaling; the size is a power of two.
void fftRadix2(std::vector<float>& real, std::vector<float>& imaginary);
// kMelBands x (n / 160 + 1) frames, band-major, of ln(max(1e-5, mel energy)).
void computeMelSpectrogram(const float* samples, int n, const std::vector<float>& melBasis, std::vector<float>& result,
                           int& frames);
// The bins of one row of the pitch model's salience output.
inline constexpr int kSalienceBins = 360;

// f0 in Hz per salience row of kSalienceBins; 0 where the row's maximum is not above the threshold.
std::vector<float> decodeRmvpeSalience(const float* salience, int frames, float threshold);
// Resamples a track to `frames` values without ever blending voiced and unvoiced frames.
std::vector<float> stretchPitchTrack(const std::vector<float>& track, int frames);
// The generator's pitch bins 1..255 (1 for unvoiced or non-finite values).
std::vector<int64_t> coarsePitch(const float* f0, int frames);
