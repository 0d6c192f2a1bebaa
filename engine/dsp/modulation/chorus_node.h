#pragma once
// Node type 14: up to six modulated taps per channel, spread in delay and
// across the stereo field, with a wandering humanize offset and a high-pass
// focus on the wet signal. Made by the node factory; process() runs on the
// mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/modulation/mod_delay_line.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/biquad.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class ChorusNode final : public DspNode {
public:
    static constexpr NodeType kType = 14;
    static constexpr int kMaxVoices = 6;
    enum Param {
        kRate = 0,
        kDepth,
        kMix,
        kDelay,
        kWidth,
        kMode,
        kFocus,
        kHumanize,
        kVoices,
        kSpread,
        kParamCount
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Rate", "Hz", 0.05f, 5.0f, 0.3f, 0},      {1, "Depth", "%", 0.0f, 100.0f, 18.0f, 0},
        {2, "Mix", "%", 0.0f, 100.0f, 22.0f, 0},      {3, "Delay", "ms", 1.0f, 40.0f, 14.0f, 0},
        {4, "Width", "%", 0.0f, 100.0f, 45.0f, 0},    {5, "Mode", "", 0.0f, 1.0f, 0.0f, 0},
        {6, "Focus", "Hz", 20.0f, 400.0f, 20.0f, 0},  {7, "Humanize", "%", 0.0f, 100.0f, 35.0f, 0},
        {8, "Voices", "", 1.0f, 6.0f, 3.0f, 0},       {9, "Spread", "%", 0.0f, 100.0f, 40.0f, 0},
    };

    explicit ChorusNode(uint32_t nodeId);

    void prepare(int sampleRate) override;
    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    // Resets at the rate of the last reset; a node that has run no block has nothing to forget.
    void reset() override {
        if (resetRate > 0) resetState(resetRate);
    }
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    struct Voice {
        float phaseOffset = 0.0f;
        float offsetSin = 0.0f, offsetCos = 1.0f;  // of the phase offset, for the angle sum
        float spreadFactor = 0.0f;
        float pan = 0.0f;
        float gain[2] = {0.0f, 0.0f};
        float gainTarget[2] = {0.0f, 0.0f};
        float delayMs = 0.0f;
        float detuneCents = 0.0f;
        float previousDelayMs = 0.0f;
    };
    struct Humanize {
        uint32_t state = 0;
        float target = 0.0f;
        float smoothed = 0.0f;
        int countdown = 1;
    };

    // What a block's frames share: set once per process() call.
    struct Rates {
        float humanizeDepth, kR, kG, kF, width, gain;
    };
    // Frames per pass of the LFO table, so the sweep is computed in bulk.
    static constexpr int kChunk = 64;

    void resetState(int sampleRate);
    // Any glide moving: every frame steps the smoothers and gains in turn.
    void runGlidingChunk(float* buf, int frames, int channels, int c, int count, const Rates& rates);
    // A block with every glide settled: each channel's taps read a stretch
    // of frames at a time.
    void runSettledChunk(float* buf, int frames, int channels, int c, const Rates& rates);
    void runSettledChannel(float* buf, int frames, int channels, int ch, const float* wanderDelay);
    // One frame's step of a channel's wander: its delay in samples.
    float stepWander(Humanize& h, const Rates& rates) const;
    void layoutVoices(int voices, float width, int channels, float gain);
    void updateFocus(int frames, int sampleRate);
    void updateTelemetry(int frames, int sampleRate);

    float rateHz = 0.3f, depth = 0.18f, mix = 0.22f, delayMs = 14.0f, width = 0.45f;
    int mode = 0;
    float focusHz = 20.0f, humanize = 0.35f;
    int voiceCount = 3;
    float spread = 0.4f;

    ModDelayLine lines[2];
    float lfoPhase = 0.0f;
    float lfoSinTable[kChunk] = {}, lfoCosTable[kChunk] = {};
    OnePoleSmoother baseDelay, depthSamples, mixSmoother, widthSmoother, spreadSmoother;
    Voice voices[kMaxVoices];
    int laidOutVoices = -1, laidOutChannels = -1;
    float laidOutWidth = -1.0f;
    bool relayoutPending = true;
    float wetFade = 0.0f, wetFadeTarget = 1.0f;
    float smoothedFocus = 20.0f, designedFocus = -1.0f;
    bool focusActive = false;
    BiquadCoeffs focus;
    BiquadState focusState[2];
    Humanize wander[2];
    int holdPeriod = 3840;
    float channelOffsetOf = 0.0f, channelOffsetSin = 0.0f, channelOffsetCos = 1.0f;
    float smoothedPeak = 0.0f;
    int resetRate = 0;
};
