#pragma once
// Node type 3: a parametric equaliser of up to 32 bands that clients add,
// change, enable and remove by their own band ids (and voices list as their
// chain bands). Bands glide to new settings over 20 ms. Reports peak meters
// before and after the EQ and a spectrum of its input. No parameters, no
// latency; process() runs on the mix thread.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/eq/band_settings.h"
#include "engine/dsp/eq/band_spectrum.h"
#include "engine/dsp/eq/gliding_band.h"

struct EqBand : BandSettings {};

class EqNode final : public DspNode {
public:
    static constexpr NodeType kType = 3;
    static constexpr int kMaxBands = 32;
    // Band setting ranges.
    static constexpr float kMinFrequency = 20.0f, kMaxFrequency = 20000.0f;
    static constexpr float kMinGainDb = -18.0f, kMaxGainDb = 18.0f;
    static constexpr float kMinQ = 0.1f, kMaxQ = 10.0f;
    static constexpr BandRanges kRanges{kMinFrequency, kMaxFrequency, kMinGainDb, kMaxGainDb, kMinQ, kMaxQ};

    explicit EqNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    void setBand(int bandId, int bandType, float frequency, float gainDb, float Q) override;
    void removeBand(int bandId) override;
    void retainBands(const int* ids, int count) override;
    void setBandParam(int bandId, int which, float value) override;
    void setBandEnabled(int bandId, bool enabled) override;

    const std::vector<EqBand>& bands() const { return bandList; }

private:
    struct PeakMeter {
        float peak = 0.0f;
        void feed(float x, float release) {
            const float a = std::isfinite(x) ? std::fabs(x) : 0.0f;  // an overflowing band must not stick the meter
            // A rise takes the new level, a fall decays towards it. The decayed
            // value is below a rise and at or above a fall, so the larger of the
            // two picks the branch without one the processor could mispredict.
            peak = std::max(a, a + (peak - a) * release);
        }
    };

    EqBand* findBand(int bandId);
    float filterSample(int channel, float x);
    bool bandsAtRest(float glideStep) const;
    template <class FilterFrame>
    void runFrames(float* buf, int frames, int channels, float release, FilterFrame&& filterFrame);
    void filterGliding(float* buf, int frames, int channels, float glideStep, float sampleRate, float release);
    void filterAtRest(float* buf, int frames, int channels, float release);

    std::vector<EqBand> bandList;  // in the order they are applied; room for kMaxBands
    int designRate = -1;
    PeakMeter inputMeters[2], outputMeters[2];
    InputSpectrum spectrum;
};
