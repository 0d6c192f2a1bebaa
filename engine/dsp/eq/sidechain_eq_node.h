#pragma once
// Node type 40: an equaliser of up to 8 bell or shelf bands whose gains dip
// while another channel (the key) is loud around each band's frequency: the
// engine feeds the key channel's newest 1024 samples before each block, and
// each band's duck (0..1) adds duck x depth to its static gain. May run after
// the channel's persona stage. No latency; process() runs on the mix thread.
#include <array>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/eq/band_settings.h"
#include "engine/dsp/eq/band_spectrum.h"
#include "engine/dsp/eq/gliding_band.h"

// A band whose shape is a bell or one of the shelves.
struct SidechainEqBand : BandSettings {
    float depthDb = 0.0f;  // the dip at full duck; 0 never dips
    float duck = 0.0f;
};

class SidechainEqNode final : public DspNode {
public:
    static constexpr NodeType kType = 40;
    static constexpr int kMaxBands = 8;
    enum Param { kSource = 0, kAttack = 1, kRelease = 2, kThreshold = 3, kRange = 4, kAfterPersona = 5 };
    static constexpr int kNoSource = -1;
    static constexpr int kSourceLimit = 16;  // sources 0..15 are kept; the engine feeds 0..6
    // Band setting ranges: wider than the plain EQ's, for deep carve-outs.
    static constexpr float kMinFrequency = 20.0f, kMaxFrequency = 20000.0f;
    static constexpr float kMinGainDb = -24.0f, kMaxGainDb = 24.0f;
    static constexpr float kMinQ = 0.1f, kMaxQ = 18.0f;
    static constexpr BandRanges kRanges{kMinFrequency, kMaxFrequency, kMinGainDb, kMaxGainDb, kMinQ, kMaxQ};
    static constexpr float kMinDepthDb = -24.0f, kMaxDepthDb = 0.0f;

    explicit SidechainEqNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    void setBand(int bandId, int bandType, float frequency, float gainDb, float Q) override;
    void removeBand(int bandId) override;
    void setBandParam(int bandId, int which, float value) override;
    void setBandEnabled(int bandId, bool enabled) override;
    int sidechainSource() const override { return source; }
    void feedSidechain(const float* ring, int ringLength, int writeIndex) override;
    bool runsAfterPersona() const override { return afterPersona; }

    int bandCount() const { return count; }
    const SidechainEqBand& band(int slot) const { return bands[size_t(slot)]; }

private:
    SidechainEqBand* findBand(int bandId);
    void updateDucks(int frames, int sampleRate);
    float keyLevelNear(float frequency) const;

    std::array<SidechainEqBand, kMaxBands> bands{};
    int count = 0;
    int designRate = -1;
    int source = kNoSource;
    bool afterPersona = false;
    float attackMs = 15.0f, releaseMs = 200.0f;
    float thresholdDb = -40.0f, rangeDb = 20.0f;

    InputSpectrum input;
    SpectrumFrame key{};
    bool keyReceived = false;
    SpectrumLevels logFrequencies{};  // ln f_k, for finding a band's analysis frequency
    SpectrumLevels keySpectrumDb;
};
