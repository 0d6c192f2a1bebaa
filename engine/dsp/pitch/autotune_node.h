#pragma once
// Node type 22: automatic pitch correction. Every 256 samples it tracks the
// fundamental of channel 0, picks the nearest note of the chosen key and
// scale (with a little hysteresis and optional human vibrato) and glides a
// correction toward it. Character 0 renders the correction through an
// embedded pitch shifter; Character 1 rebuilds channel 0 by pitch-synchronous
// overlap-add with a fixed 1200-sample latency. process() runs on the mix thread.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/pitch/pitch_detector.h"
#include "engine/dsp/pitch/pitch_shifter_node.h"

class AutotuneNode final : public DspNode {
public:
    static constexpr NodeType kType = 22;
    enum Param {
        kKey = 0,
        kScale = 1,
        kRetune = 2,
        kStrength = 3,
        kMix = 4,
        kFormant = 5,
        kReference = 6,
        kQuality = 7,
        kVoicing = 8,
        kCharacter = 9,
        kHumanize = 10,
        kParamCount = 11
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Key", "", 0.0f, 11.0f, 0.0f, 0},
        {1, "Scale", "", 0.0f, 6.0f, 0.0f, 0},
        {2, "Retune", "ms", 0.0f, 300.0f, 20.0f, 0},
        {3, "Strength", "%", 0.0f, 100.0f, 100.0f, 0},
        {4, "Mix", "%", 0.0f, 100.0f, 100.0f, 0},
        {5, "Formant", "st", -12.0f, 12.0f, 0.0f, 0},
        {6, "Reference", "Hz", 410.0f, 470.0f, 440.0f, 0},
        {7, "Quality", "", 0.0f, 2.0f, 0.0f, 0},
        {8, "Voicing", "%", 0.0f, 100.0f, 60.0f, 0},
        {9, "Character", "", 0.0f, 1.0f, 0.0f, 0},
        {10, "Humanize", "%", 0.0f, 100.0f, 0.0f, 0},
    };
    static constexpr int kRingSize = 16384;
    static constexpr int kBlockFrames = 64;
    static constexpr int kResynthLatency = 1200;
    static constexpr int kNoNote = -1000000;

    explicit AutotuneNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return 8192; }

    // Sets the pitch-class mask from Key and Scale; process() does it every call.
    void rebuildScaleMask();
    // The nearest note of the mask to a fractional MIDI note; ties go down.
    int nearestScaleNote(float midi) const;
    // What the tracker and the glide hold now, in Hz and semitones.
    float trackedFundamentalHz() const { return tracked; }
    float currentCorrection() const { return correction; }
    float targetCorrection() const { return target; }

private:
    void resetState(int sampleRate);
    void resetResynthesisOutput();
    void processBlock(float* buf, int n, int channels, int sampleRate);
    void detectPitch(int sampleRate);
    void applyHumanize(int sampleRate, float& semitones);
    void placeGrains(int sampleRate, float ratioTarget, int64_t nextOutput);
    void resynthesize(float* buf, int n, int channels, int sampleRate);
    int alignmentOffset() const;

    // Parameters.
    int key = 0, scale = 0;
    float retuneMs = 20.0f, strength = 1.0f, mix = 1.0f, formant = 0.0f, reference = 440.0f;
    int quality = 0;
    float voicing = 0.6f;
    int character = 0;
    float humanize = 0.0f;

    PitchShifterNode shifter;
    // Stretcher input latency plus half its interval, per shifter quality.
    std::array<int, 4> shifterAlignment{};

    std::vector<float> ring;
    int writePos = 0, hopCounter = 0;
    int64_t written = 0;
    std::array<float, pitch_detector::kFrameLength> frame{};
    std::array<float, pitch_detector::kMaxLag + 1> scratch{};

    PitchHistory history;
    float tracked = 0.0f, smoothed = 0.0f, inUse = 0.0f;
    int trackedPeriod = 0;
    float resynthPeriod = 256.0f;
    bool voiced = false;
    float target = 0.0f, correction = 0.0f;

    std::array<bool, 12> mask{};
    int lastNote = kNoNote;
    int maskKey = -1, maskScale = -1;

    uint32_t randomState = 0x9E3779B9u;
    float wander = 0.0f, vibratoPhase = 0.0f;

    int resetRate = 0;
    int resetCharacter = 0;
    uint64_t shifterRejectedSeen = 0;

    // Pitch-synchronous resynthesis.
    double analysisMark = 0.0, synthesisMark = 0.0;
    float periodInUse = 256.0f, coverage = 0.0f;
    bool active = false;
    float pitchRatio = 1.0f, formantRatio = 1.0f;
    std::vector<float> signalAcc, weightAcc;
    std::vector<float> hann;
};
