#pragma once
// Band-limited resampler of interleaved stereo audio into the 48 kHz mix,
// with a steerable ratio so a source running on another clock can be held at
// a fixed backlog. Tables are built at construction; process never allocates
// (real-time: called by the mix thread once per pass).
#include <cstdint>
#include <vector>

#include "engine/dsp/primitives/polyphase_kernel.h"

class PolyphaseSrc {
public:
    static constexpr uint32_t kMixRate = 48000;

    // A resampler from sourceRate (Hz) into the mix rate.
    explicit PolyphaseSrc(double sourceRate);
    // The widened rows are reached through a pointer into the object's own store.
    PolyphaseSrc(const PolyphaseSrc&) = delete;
    PolyphaseSrc& operator=(const PolyphaseSrc&) = delete;

    // Kaiser-windowed sinc rows, each scaled to unit gain at DC.
    void design(double cutoff, double beta);
    void reset();
    // Drift ratio (input consumed per output frame, relative to nominal), held within 5000 ppm.
    void setRatio(double ratio);
    // Resamples n interleaved frames; keeps about halfTaps frames back as look-ahead.
    uint32_t process(const float* input, uint32_t n, float* output, uint32_t outputCapacityFrames);

    uint32_t channels = 2;
    uint32_t phases = 1024;
    uint32_t halfTaps = 0;
    uint32_t taps = 0;
    double rateRatio = 1.0;
    double step = 1.0;
    double baseStep = 1.0;
    double position = 0.0;
    double cutoff = 0.0;
    bool passthrough = false;
    std::vector<float> coefficients;    // (phases + 1) rows of taps
    std::vector<float> history;         // the last taps - 1 input frames
    std::vector<float> historyScratch;

    // The frame loop in use; tests and benchmarks set each one to compare them.
    PolyphaseRunFn kernel = nullptr;

private:
    // Input frames one slice of work holds after the history; longer blocks go in slices.
    static constexpr uint32_t kSliceFrames = 4096;
    // The kernels read a padded row's length and two vectors past the last
    // window, and weigh what lies there by zero.
    uint32_t overRead() const { return rowStride + 16; }
    uint32_t processSlice(const float* input, uint32_t n, float* output, uint32_t capacity);
    void keepHistory(const float* input, uint32_t n);
    void widenRows();

    // `coefficients` widened to double once here rather than at every tap,
    // each row padded with zeros to whole 64-byte lines so that no load of
    // a row straddles two; rows start at widenedRows.
    std::vector<double> widenedStore;
    const double* widenedRows = nullptr;
    uint32_t rowStride = 0;

    // History then the slice's input, one side each, widened to double once
    // per slice rather than once per tap.
    std::vector<double> workLeft;
    std::vector<double> workRight;
};
