#pragma once
// Short-time Fourier transform engine of the spectral stretcher: a circular
// input history per channel, windowed half-bin analysis of its newest block,
// windowed overlap-add synthesis into circular output buffers, and a running
// sum of window products so that reading the output divides by exactly the
// weight the overlapping frames put on each sample. Frames are held rotated so
// that the window's peak is at time 0, so spectrum phases refer to the peak.
// Sized by configure; analyse, synthesise and reading allocate nothing.
#include <cstddef>
#include <vector>

#include "engine/dsp/spectral/half_bin_real_fft.h"

// The input ring and its write position: the stretcher stashes and swaps it.
struct StftInputState {
    int pos = 0;              // where the next input sample is written
    std::vector<float> ring;  // channel c at c x inputLength
};

// The output buffers, the window-product sum and their shared read position.
struct StftOutputState {
    int pos = 0;
    std::vector<float> buffers;  // channel c at c x blockSamples
    std::vector<float> sum;      // blockSamples window-product weights
};

enum class StftWindow { Kaiser };

class Stft {
public:
    // analysisSamples (0: blockSamples) may reach further into the past than
    // the synthesis frame: the analysis window then rises over the longer
    // history and falls as the synthesis window does, so the delay to the
    // newest sample stays that of blockSamples while harmonics closer than
    // the short frame resolves are told apart.
    void configure(int inChannels, int outChannels, int blockSamples, int extraInputHistory, int interval,
                   int asymmetry, int analysisSamples = 0);
    // Designs the windows for a hop of `interval` samples (asymmetry is unused: always 0 here).
    void setInterval(int interval, StftWindow shape, int asymmetry);
    // Clears all history; the window-product sum starts at productWeight times
    // a steady stream's, so the first frames fade in.
    void reset(float productWeight);
    // Clears the output side only (buffers, product sum, spectra) as reset()
    // does; the input history stays.
    void resetOutput(float productWeight);

    void writeInput(int channel, int offset, int count, const float* src);
    void advanceInput(int count);  // once per write, for all channels
    // Spectrum of the blockSamples inputs ending samplesInPast before the write position.
    void analyse(int channel, int samplesInPast);
    // Overlap-adds the channel's spectrum as a frame starting at the read position.
    void synthesise(int channel);
    void readOutput(int channel, int offset, int count, float* dest) const;
    void moveOutput(int samples);

    float* spectrum(int channel) { return spectra.data() + size_t(channel) * size_t(2 * bands_); }
    const float* spectrum(int channel) const { return spectra.data() + size_t(channel) * size_t(2 * bands_); }

    static int fftSizeFor(int blockSamples);
    int fftSize() const { return fft_; }
    int bands() const { return bands_; }
    int blockSamples() const { return n_; }
    int analysisSamples() const { return na_; }
    int inputLength() const { return inputLength_; }
    int interval() const { return interval_; }
    int analysisOffset() const { return analysisOffset_; }
    int synthesisOffset() const { return synthesisOffset_; }
    int phaseReference() const { return phaseReference_; }
    const std::vector<float>& analysisWindow() const { return analysisWin; }
    const std::vector<float>& synthesisWindow() const { return synthesisWin; }

    StftInputState input;
    StftOutputState output;

private:
    void addWindowProduct();
    void tabulateWindowProduct();
    // Calls run(from, to) for the runs of [0, count) split at the cuts, so the
    // loops over a ring or a rotated frame go contiguous and vectorise.
    template <class Run>
    static void forRuns(int count, int cut1, int cut2, Run run);

    int inChannels = 0, outChannels = 0;
    int n_ = 0, na_ = 0, inputLength_ = 0, fft_ = 0, bands_ = 0, interval_ = 1;
    int analysisOffset_ = 0, synthesisOffset_ = 0;
    int phaseReference_ = 0;  // the frame sample that spectrum phases refer to
    std::vector<float> analysisWin, synthesisWin;
    // Per synthesis sample, the weight one frame adds to the product sum
    // (zero where the analysis window does not reach); fixed by the windows.
    std::vector<float> windowProduct;
    std::vector<float> spectra;  // interleaved (re, im), bands per channel
    std::vector<float> time;     // fftSize samples, peak-rotated
    HalfBinRealFft fft;
};
