#pragma once
// Phase-vocoder pitch and formant shifter inside the pitch nodes. Every hop it
// analyses the newest block of input, moves spectral energy to transposed
// frequencies along a map built around spectral peaks, optionally restores the
// spectral envelope (formants), predicts each band's phase from the previous
// output, locks neighbouring bands' phases, and overlap-adds the result.
// In split mode one block's work is cut into bounded steps spread over the
// following hop, so no single audio callback pays for a whole frame.
// configure() sizes everything; process() and the setters allocate nothing and
// run on the thread that owns the node.
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/dsp/spectral/partial_window.h"
#include "engine/dsp/spectral/shared_analysis.h"
#include "engine/dsp/spectral/stft.h"

class SpectralStretcher {
public:
    using Complex = std::complex<float>;

    struct SpectralBand {
        Complex input, prevInput, output;
        float inputEnergy = 0.0f;
    };
    struct BandPrediction {
        float energy = 0.0f;
        Complex input;
    };
    struct SpectralPeak {
        float inputBin, outputBin;
    };
    struct OutputMapPoint {
        float inputBin, freqGrad;
    };
    // Where the current block's work stands; carried across process calls.
    struct BlockProgress {
        uint64_t samplesSinceLast = UINT64_MAX;  // the largest value: start a block at the next sample
        uint64_t steps = 0, step = 0;
        bool newSpectrum = false, reanalysePrev = false, mappedFrequencies = false, processFormants = false;
        float timeFactor = 0.0f;
    };

    SpectralStretcher();

    // analysisSamples (0: blockSamples) lets the analysis reach further into
    // the past than the synthesis frame, at the same delay (see Stft).
    void configure(int channels, int blockSamples, int intervalSamples, bool splitComputation,
                   int analysisSamples = 0);
    void reset();

    void setTransposeSemitones(float semitones, float tonalityLimit);
    void setFormantSemitones(float semitones, bool compensatePitch);
    void setFormantBase(float baseFreq);        // cycles per sample
    void setFundamentalHint(float freq);        // cycles per sample; 0 for none
    // Where peaks own the regions (no hint, or hint regions off), the bands
    // nearest each peak take their phases from the peak's own band rather
    // than from their neighbours (see lockPhases): a partial's lobe then turns
    // as one, at its peak's exact advance.
    void setPeakLocking(bool on) { peakLocking = on; }
    // Off: the fundamental hint no longer sets the locking regions; each
    // peak owns its own, as without a hint.
    void setHintRegions(bool on) { hintRegions = on; }
    // Without a hint, takes each peak's neighbours' leakage out of its input
    // bands before they move, and rebuilds its output bands from the peak
    // alone (see spectral_stretcher_partials.cpp). Tabulates the window when
    // turned on: call after configure, not while running.
    void setPartialResynthesis(bool on);
    // Parts and rebuilds only the partials below `freq` (cycles per sample;
    // 0: all of them): the beat between crowded neighbours is heard where a
    // voice is loud, under its formants, and every partial above costs work.
    void setPartialLimit(float freq) { partialLimit = freq; }
    // While transposing, takes the leakage of each low partial's
    // negative-frequency image out of its input bands before the peaks are
    // measured, and lays a moved partial's image down beside it when the
    // partials are rebuilt (see spectral_stretcher_partials.cpp). Tabulates
    // the window when turned on: call after configure, not while running.
    void setImageRemoval(bool on);

    // Non-interleaved channel pointers, channels() of them on each side. Real-time.
    void process(const float* const* inputs, int inputSamples, float* const* outputs, int outputSamples);
    // process() for `count` stretchers (at most kMaxTogether) configured alike
    // and fed the same `samples` inputs, each into its own outputs: while
    // their blocks keep step, their phase locks run side by side, band by
    // band, whose serial chains one alone leaves the processor waiting on.
    // Each output is the same bit for bit as from process(). Real-time.
    static constexpr int kMaxTogether = 4;
    static void processTogether(SpectralStretcher* const* group, int count, const float* const* inputs,
                                int samples, float* const* const* outputs);
    // For a stretcher whose output nobody hears: only keeps the input history
    // current. The next process() starts afresh from that history and fades
    // in as after reset(). Real-time.
    void idle(const float* const* inputs, int inputSamples);

    // Replaces the random seed, so two stretchers can be compared sample for sample.
    void seedGenerator(uint32_t seed) { generator.seed(seed); }
    // The AVX2 forms of the per-band loops run where the processor has them;
    // this keeps a stretcher on the plain forms (false) or back on the wide
    // ones where available (true).
    void useWideKernels(bool on);
    // Takes analysed frames from, and leaves them in, a store shared with
    // stretchers configured alike and fed the same input (nullptr: none).
    // Results are the same bit for bit; only the work is shared.
    void shareAnalysis(SharedAnalysis* store);

    int inputLatency() const { return stft.analysisSamples() - stft.analysisOffset(); }
    int outputLatency() const { return stft.synthesisOffset() + (splitComputation ? intervalSamples_ : 0); }

    int channels() const { return channels_; }
    int bands() const { return bands_; }
    int fftSize() const { return stft.fftSize(); }
    float transposeFactor() const { return transpose; }
    float tonalityLimit() const { return tonality; }
    float formantFactor() const { return formant; }
    const BlockProgress& progress() const { return block; }

    // One spectral step of the current block (see processSpectrum in the .cpp).
    void processSpectrum(int step);

private:
    static constexpr int kLockSlices = 8;
    // process() in parts, so processTogether can run them in step: the idle
    // restart and silence pass-through (false: the call is done), each run
    // of output from a block's start, and the steps due at the run's next sample.
    bool beginProcess(const float* const* inputs, int inputSamples, float* const* outputs, int outputSamples,
                      int& copiedInput);
    int startRun(const float* const* inputs, int outputIndex, int inputSamples, int outputSamples, int& copiedInput);
    uint64_t stepTarget() const;
    void endProcess(const float* const* inputs, int inputSamples, int& copiedInput);
    bool keepsStepWith(const SpectralStretcher& other) const;
    int lockSliceOf(int step) const;  // the phase-lock slice a block step runs, or -1
    static void advanceTogether(SpectralStretcher* const* group, int count, const uint64_t* targets);

    void copyInput(const float* const* inputs, int target, int& copiedInput);
    void runBlockStep(int step);
    void startBlock(const float* const* inputs, int outputIndex, int inputSamples, int outputSamples,
                    int& copiedInput);
    void readOutputRun(float* const* outputs, int outputIndex, int count);
    void analyseBlockInput(int channel, int samplesInPast);
    bool analysisPending() const;  // the block has analysis steps still to run
    void stashBlockInput();        // before the live input moves past the block start
    void stashHopOutput();         // the hop of output this block reads
    void restartState();  // everything reset() clears but the STFT
    void resetProgress();
    void clearBands();

    // Spectral steps.
    void rotate(int channel);
    void tabulateHopRotations();  // in configure
    void measureEnergy(bool mapped);
    void findPeaks();
    void findPeaksInInput();
    float phaseOffsetBins(int band);
    void updateOutputMap();
    void markHarmonicRegions();
    void markPeakRegions();
    int quietestMappedBand(int lo, int hi) const;
    void processFormants(int step);
    void capSkirtGains();
    void predict(int channel);
    void lockPhases(int slice);
    // One slice of the lock as a walk over its bands (see the .cpp).
    struct LockPass;
    static void lockTogether(SpectralStretcher* const* group, int count, int slice);
    void finishLockSlice(int slice);
    int loudestChannel(int band);
    void followLeads(int fromBand, int toBand);  // the other channels of bands led in lockPhases
    // How a peak region's output is turned from its input, read at the peak's band.
    struct PeakTurn {
        int label, channel, band;
        Complex turn;
    };
    PeakTurn peakTurn(int channel, int label);
    void resynthesisePartials(int channel);
    void removeImages(int channel);
    void cleanPartials(int channel);
    bool partialsActive() const;
    void estimatePartials(int channel);
    void countPartials();
    float mapFrequency(float freq) const;
    float drawTimeFactor(float t, bool random);
    inline Complex interpolatedInput(int channel, float bin) const;

    SpectralBand& bandAt(int c, int b) { return bandsData[size_t(c) * size_t(bands_) + size_t(b)]; }
    BandPrediction& predictionAt(int c, int b) { return predictions[size_t(c) * size_t(bands_) + size_t(b)]; }

    // Settings.
    bool splitComputation = false;
    int channels_ = 0, bands_ = 0, blockSamples_ = 0, intervalSamples_ = 1;
    float transpose = 1.0f, tonality = 0.5f;
    bool formantCompensation = false;
    float formant = 1.0f, invFormant = 1.0f;
    float formantBase = 0.0f, fundamentalHint = 0.0f;
    bool peakLocking = false;
    bool hintRegions = true;
    bool partialResynthesis = false;
    float partialLimit = 0.0f;
    int partialCount = 0;    // this block's peaks below the limit, the ones parted
    int partialBandEnd = 0;  // the input bands those peaks own end here
    PartialWindow partialWindow;
    bool imageRemoval = false;
    PartialWindow imageWindow;  // the same spectrum further out, coarser
    std::vector<Complex> partialAmplitudes;  // per peak: input, then output amplitude
    std::vector<Complex> partialScratch;     // two rows of bands: partials laid down in the spectrum
    std::vector<float> residualShare;        // per input band: what the partials leave unexplained
    float bandPhaseStep = 0.0f;
    Complex bandRotation{1.0f, 0.0f};
    // Per band, the turn of a partial at its centre over one hop (rotate).
    std::vector<Complex> hopRotations;

    // Audio state.
    Stft stft;
    StftInputState stashInput;
    StftOutputState stashOutput;
    // The live input is still as it was when the block started (nothing
    // written since), so the block analyses it in place of the stash.
    bool inputAtBlockStart = false;
    SharedAnalysis* shared = nullptr;
    uint64_t streamSamples = 0;  // input samples taken since reset
    uint64_t blockStream = 0;    // streamSamples at the current block's start
    // Where the frame held as each band's prevInput ends (kNoFrame: a cleared
    // or unknown one); with blockStream it names the block's peaks.
    static constexpr uint64_t kNoFrame = UINT64_MAX;
    uint64_t prevInputFrame = kNoFrame;
    std::vector<float> peakBins;  // the input positions of the peaks, for the shared store
    int prevInputOffset = -1;
    std::vector<SpectralBand> bandsData;
    std::vector<BandPrediction> predictions;
    std::vector<float> energy;
    std::vector<SpectralPeak> peaks;
    std::vector<OutputMapPoint> outputMap;
    std::vector<float> anchorOffset;  // per output band: input minus output bin of its nearest peak
    std::vector<int32_t> regionLabels;
    std::vector<uint8_t> crowded;
    bool regionsActive = false;
    bool peakRegions = false;  // the regions are the peaks' own (no hint), labelled by peak index
    std::vector<float> envelope;
    std::vector<float> formantGains;  // per band
    std::vector<float> peakGains;     // per peak: the most its region's formant gains may be
    std::vector<int32_t> peakLeads;   // per peak: the shaping peak whose gain it may not exceed
    float baseBin = 0.0f;
    std::mt19937 generator;
    uint64_t silenceCounter = 0;
    bool silenceFirst = true;
    bool idling = false;
    BlockProgress block;
    // The processor runs the AVX2 forms of the per-band loops (checked once).
    bool wideKernels = false;
};
