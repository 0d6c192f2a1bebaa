#include "engine/dsp/spectral/spectral_stretcher.h"

#include "engine/dsp/spectral/formant_gain_kernel.h"
#include "engine/dsp/spectral/phase_prediction_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// A band's value and a spectrum's (re, im) pair are both two floats. Copied
// as one 8-byte move: built from its two halves, the compiler stores them
// separately and reads them back whole, which stalls on every band.
inline void copyPair(void* to, const void* from) { std::memcpy(to, from, 2 * sizeof(float)); }

}  // namespace

SpectralStretcher::SpectralStretcher()
    : wideKernels(phasePredictionWideAvailable() && formantGainWideAvailable()) {
    // The only consumer is the phase jitter of stretched input, so runs need
    // not be reproducible.
    std::random_device source;
    generator.seed(source());
}

void SpectralStretcher::configure(int channels, int blockSamples, int intervalSamples, bool split,
                                  int analysisSamples) {
    splitComputation = split;
    channels_ = channels;
    blockSamples_ = blockSamples;
    intervalSamples_ = intervalSamples;
    stft.configure(channels, channels, blockSamples, intervalSamples + 1, 0, 0, analysisSamples);
    stft.setInterval(intervalSamples, StftWindow::Kaiser, 0);
    stft.reset(0.1f);
    stashInput = stft.input;
    stashOutput = stft.output;
    bands_ = stft.fftSize() / 2;
    bandsData.assign(size_t(channels) * size_t(bands_), SpectralBand{});
    peaks.clear();
    peaks.reserve(size_t(bands_ / 2 + 1));
    peakBins.assign(size_t(bands_ / 2 + 1), 0.0f);
    energy.assign(size_t(bands_), 0.0f);
    outputMap.assign(size_t(bands_), OutputMapPoint{0.0f, 1.0f});
    anchorOffset.assign(size_t(bands_), 0.0f);
    regionLabels.assign(size_t(bands_), 0);
    crowded.assign(size_t(bands_), 0);
    predictions.resize(size_t(channels) * size_t(bands_));
    envelope.assign(size_t(bands_) + 2, 0.0f);
    formantGains.assign(size_t(bands_), 0.0f);
    peakGains.assign(size_t(bands_ / 2 + 1), 0.0f);
    peakLeads.assign(size_t(bands_ / 2 + 1), -1);
    partialAmplitudes.assign(size_t(channels) * size_t(bands_ / 2 + 1), Complex());
    partialScratch.assign(2 * size_t(bands_), Complex());
    residualShare.assign(size_t(channels) * size_t(bands_), 1.0f);
    partialWindow = PartialWindow();
    if (partialResynthesis) setPartialResynthesis(true);
    imageWindow = PartialWindow();
    if (imageRemoval) setImageRemoval(true);
    const float f = float(stft.fftSize());
    bandPhaseStep = ((1.5f / f - 0.5f / f) * float(intervalSamples)) * 6.2831855f;
    bandRotation = Complex(std::cos(-bandPhaseStep), std::sin(-bandPhaseStep));
    tabulateHopRotations();
    resetProgress();
}

void SpectralStretcher::reset() {
    stft.reset(0.1f);
    streamSamples = 0;
    if (shared) shared->clear();
    restartState();
}

void SpectralStretcher::idle(const float* const* inputs, int inputSamples) {
    idling = true;
    int copiedInput = 0;
    copyInput(inputs, inputSamples, copiedInput);
}

void SpectralStretcher::restartState() {
    idling = false;
    stashInput.pos = stft.input.pos;
    std::copy(stft.input.ring.begin(), stft.input.ring.end(), stashInput.ring.begin());
    inputAtBlockStart = false;
    stashOutput.pos = stft.output.pos;
    std::copy(stft.output.buffers.begin(), stft.output.buffers.end(), stashOutput.buffers.begin());
    std::copy(stft.output.sum.begin(), stft.output.sum.end(), stashOutput.sum.begin());
    prevInputOffset = -1;
    clearBands();
    std::fill(predictions.begin(), predictions.end(), BandPrediction{});
    silenceCounter = 0;
    silenceFirst = true;
    resetProgress();
}

void SpectralStretcher::resetProgress() { block = BlockProgress{}; }

void SpectralStretcher::clearBands() {
    std::fill(bandsData.begin(), bandsData.end(), SpectralBand{});
    prevInputFrame = kNoFrame;
}

void SpectralStretcher::setTransposeSemitones(float semitones, float tonalityLimit) {
    transpose = float(std::pow(2.0, double(semitones / 12.0f)));
    tonality = tonalityLimit > 0.0f ? tonalityLimit / std::sqrt(transpose) : 1.0f;
}

void SpectralStretcher::setFormantSemitones(float semitones, bool compensatePitch) {
    formant = float(std::pow(2.0, double(semitones / 12.0f)));
    invFormant = 1.0f / formant;
    formantCompensation = compensatePitch;
}

void SpectralStretcher::useWideKernels(bool on) {
    wideKernels = on && phasePredictionWideAvailable() && formantGainWideAvailable();
}

void SpectralStretcher::shareAnalysis(SharedAnalysis* store) {
    shared = (store && store->spectrumFloats() == 2 * bands_) ? store : nullptr;
}

void SpectralStretcher::setFormantBase(float baseFreq) { formantBase = baseFreq; }

void SpectralStretcher::setFundamentalHint(float freq) { fundamentalHint = freq; }

void SpectralStretcher::copyInput(const float* const* inputs, int target, int& copiedInput) {
    const int count = std::min(target - copiedInput, stft.analysisSamples() + intervalSamples_);
    if (count > 0) {
        if (inputAtBlockStart) stashBlockInput();
        for (int c = 0; c < channels_; ++c) stft.writeInput(c, 0, count, inputs[c] + (target - count));
        stft.advanceInput(count);
    }
    if (target > copiedInput) streamSamples += uint64_t(target - copiedInput);
    copiedInput = target;
}

void SpectralStretcher::process(const float* const* inputs, int inputSamples, float* const* outputs,
                                int outputSamples) {
    int copiedInput = 0;
    if (!beginProcess(inputs, inputSamples, outputs, outputSamples, copiedInput)) return;
    for (int outputIndex = 0; outputIndex < outputSamples;) {
        const int run = startRun(inputs, outputIndex, inputSamples, outputSamples, copiedInput);
        for (int r = 0; r < run; ++r) {
            const uint64_t target = stepTarget();
            while (block.step < target) {
                runBlockStep(int(block.step));
                ++block.step;
            }
            block.samplesSinceLast += 1;
        }
        readOutputRun(outputs, outputIndex, run);
        outputIndex += run;
    }
    endProcess(inputs, inputSamples, copiedInput);
}

bool SpectralStretcher::beginProcess(const float* const* inputs, int inputSamples, float* const* outputs,
                                     int outputSamples, int& copiedInput) {
    if (idling) {
        // Frames from before the idle stretch would overlap the new ones out
        // of step: start afresh, analysing the history idle() kept.
        stft.resetOutput(0.1f);
        restartState();
    }
    float sum = 0.0f;
    for (int c = 0; c < channels_; ++c)
        for (int i = 0; i < inputSamples; ++i) sum += inputs[c][i] * inputs[c][i];
    if (!(sum < 1e-15f)) {  // a NaN sum is not silence
        silenceCounter = 0;
        silenceFirst = true;
    } else if (silenceCounter < uint64_t(2) * uint64_t(blockSamples_)) {
        silenceCounter += uint64_t(std::max(inputSamples, 0));
    } else {
        // Long silence: stop working and pass the (silent) input straight through.
        if (silenceFirst) {
            silenceFirst = false;
            resetProgress();
            clearBands();
        }
        for (int c = 0; c < channels_; ++c)
            for (int i = 0; i < outputSamples; ++i) outputs[c][i] = inputSamples >= 1 ? inputs[c][i % inputSamples] : 0.0f;
        copyInput(inputs, inputSamples, copiedInput);
        return false;
    }
    return true;
}

int SpectralStretcher::startRun(const float* const* inputs, int outputIndex, int inputSamples, int outputSamples,
                                int& copiedInput) {
    if (block.samplesSinceLast >= uint64_t(intervalSamples_))
        startBlock(inputs, outputIndex, inputSamples, outputSamples, copiedInput);
    // Split mode reads the state saved at the block start, which the
    // steps never touch, so the rest of the hop is read in one go.
    if (!splitComputation) return 1;
    return int(std::min<uint64_t>(uint64_t(outputSamples - outputIndex),
                                  uint64_t(intervalSamples_) - block.samplesSinceLast));
}

uint64_t SpectralStretcher::stepTarget() const {
    if (!splitComputation) return block.steps;
    // Paced so that every step is done by the last sample of the hop.
    const float share = float(block.samplesSinceLast + 1) / float(intervalSamples_);
    return std::min(block.steps, uint64_t(share * (float(block.steps) + 0.999f)));
}

void SpectralStretcher::endProcess(const float* const* inputs, int inputSamples, int& copiedInput) {
    copyInput(inputs, inputSamples, copiedInput);
    prevInputOffset -= inputSamples;
}

void SpectralStretcher::startBlock(const float* const* inputs, int outputIndex, int inputSamples, int outputSamples,
                                   int& copiedInput) {
    // The last block's analysis is done (every step ends within its hop): its
    // input need not be kept from the samples written below.
    inputAtBlockStart = false;
    block.samplesSinceLast = 0;
    block.steps = 0;
    block.step = 0;
    const int inputOffset =
        int(std::round((float(outputIndex) * float(inputSamples)) / float(std::max(outputSamples, 1))));
    const int inputInterval = inputOffset - prevInputOffset;
    prevInputOffset = inputOffset;
    copyInput(inputs, inputOffset, copiedInput);
    blockStream = streamSamples;
    // The block analyses its input as it is now: kept in place until the
    // next write (see stashBlockInput), which most blocks finish before.
    inputAtBlockStart = true;
    if (splitComputation) {
        // The output of this hop is read from the state as it is now; the
        // live STFT moves on a hop and receives this block's synthesis.
        stashHopOutput();
        stft.moveOutput(intervalSamples_);
    }
    const uint64_t perChannelGroup = uint64_t(channels_) + 1;
    block.newSpectrum = inputInterval > 0;
    // A block without a new spectrum neither turns nor replaces prevInput.
    if (!block.newSpectrum) prevInputFrame = kNoFrame;
    block.mappedFrequencies = transpose != 1.0f;
    if (block.newSpectrum) {
        block.reanalysePrev = std::abs(inputInterval - intervalSamples_) >= 2;
        block.steps += block.reanalysePrev ? 2 * perChannelGroup : perChannelGroup;
    }
    block.processFormants = formant != 1.0f || (formantCompensation && block.mappedFrequencies);
    block.timeFactor = float(intervalSamples_) / float(std::max(1, inputInterval));
    const uint64_t processSteps = (block.newSpectrum ? perChannelGroup : 0) + (block.mappedFrequencies ? 4 : 0) +
                                  (block.processFormants ? 3 : 0) + uint64_t(channels_) + 9;
    block.steps += processSteps + perChannelGroup;
}

void SpectralStretcher::runBlockStep(int step) {
    const int ch = channels_;
    if (block.newSpectrum && block.reanalysePrev) {
        if (step < ch) {
            // The frame that ended one hop before the block start.
            analyseBlockInput(step, intervalSamples_);
            return;
        }
        if (step == ch) {
            for (int c = 0; c < ch; ++c) {
                const float* s = stft.spectrum(c);
                for (int b = 0; b < bands_; ++b) copyPair(&bandAt(c, b).prevInput, s + 2 * b);
            }
            prevInputFrame = blockStream - uint64_t(intervalSamples_);
            return;
        }
        step -= ch + 1;
    }
    if (block.newSpectrum) {
        if (step < ch) {
            analyseBlockInput(step, 0);
            return;
        }
        if (step == ch) {
            for (int c = 0; c < ch; ++c) {
                const float* s = stft.spectrum(c);
                for (int b = 0; b < bands_; ++b) copyPair(&bandAt(c, b).input, s + 2 * b);
            }
            return;
        }
        step -= ch + 1;
    }
    const int processSteps = (block.newSpectrum ? ch + 1 : 0) + (block.mappedFrequencies ? 4 : 0) +
                             (block.processFormants ? 3 : 0) + ch + 9;
    if (step < processSteps) {
        processSpectrum(step);
        return;
    }
    step -= processSteps;
    if (step == 0) {
        for (int c = 0; c < ch; ++c) {
            float* s = stft.spectrum(c);
            for (int b = 0; b < bands_; ++b) copyPair(s + 2 * b, &bandAt(c, b).output);
        }
        return;
    }
    step -= 1;
    if (step < ch) stft.synthesise(step);
}

int SpectralStretcher::lockSliceOf(int step) const {
    // runBlockStep's and processSpectrum's order: analysis, rotate, map,
    // base, formants, predict, then the lock's slices.
    const int ch = channels_;
    int k = step;
    if (block.newSpectrum) k -= (block.reanalysePrev ? 2 : 1) * (ch + 1) + ch;
    k -= (block.mappedFrequencies ? 4 : 0) + 1 + (block.processFormants ? 3 : 0) + ch;
    return (k >= 0 && k < kLockSlices) ? k : -1;
}

bool SpectralStretcher::analysisPending() const {
    const int analysisSteps = (block.reanalysePrev ? 2 : 1) * (channels_ + 1);
    return block.newSpectrum && block.step < uint64_t(analysisSteps);
}

void SpectralStretcher::stashBlockInput() {
    inputAtBlockStart = false;
    if (!analysisPending()) return;
    stashInput.pos = stft.input.pos;
    std::copy(stft.input.ring.begin(), stft.input.ring.end(), stashInput.ring.begin());
}

void SpectralStretcher::stashHopOutput() {
    // A block reads one hop of output, from the read position on; the rest
    // of the stash is never read before the next block copies it again.
    const int n = stft.blockSamples();
    const int pos = stft.output.pos;
    const int firstRun = std::min(intervalSamples_, n - pos);
    auto copyHop = [&](const std::vector<float>& from, std::vector<float>& to, size_t at) {
        std::copy_n(from.begin() + long(at + size_t(pos)), firstRun, to.begin() + long(at + size_t(pos)));
        std::copy_n(from.begin() + long(at), intervalSamples_ - firstRun, to.begin() + long(at));
    };
    for (int c = 0; c < channels_; ++c) copyHop(stft.output.buffers, stashOutput.buffers, size_t(c) * size_t(n));
    copyHop(stft.output.sum, stashOutput.sum, 0);
    stashOutput.pos = pos;
}

void SpectralStretcher::analyseBlockInput(int c, int samplesInPast) {
    // A frame reaching back past the reset holds the zeros reset() left, the
    // same in every stretcher reset with this one.
    const uint64_t frameEnd = blockStream - uint64_t(samplesInPast);
    if (shared && shared->fetch(frameEnd, c, stft.spectrum(c))) return;
    if (inputAtBlockStart) {
        stft.analyse(c, samplesInPast);
    } else {
        std::swap(stft.input, stashInput);
        stft.analyse(c, samplesInPast);
        std::swap(stft.input, stashInput);
    }
    if (shared) shared->store(frameEnd, c, stft.spectrum(c));
}

void SpectralStretcher::readOutputRun(float* const* outputs, int outputIndex, int count) {
    if (splitComputation) std::swap(stft.output, stashOutput);
    for (int c = 0; c < channels_; ++c) stft.readOutput(c, 0, count, outputs[c] + outputIndex);
    stft.moveOutput(count);
    if (splitComputation) std::swap(stft.output, stashOutput);
}
