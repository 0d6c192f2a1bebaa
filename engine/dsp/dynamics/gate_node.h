#pragma once
// Node type 1: a noise gate that ramps open and closed with hold and
// hysteresis, down to a floor or an expansion curve. Made by the node
// factory; process() runs on the mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/dynamics/detector_filter.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class GateNode final : public DspNode {
public:
    static constexpr NodeType kType = 1;
    enum Param {
        kThreshold = 0,
        kAttack = 1,
        kHold = 2,
        kRelease = 3,
        kRange = 4,
        kHysteresis = 5,
        kSidechainHighPass = 6,
        kDownwardExpander = 7,
        kRatio = 8,
        kSidechainLowPass = 9,
        kParamCount = 10
    };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Threshold", "dB", -80.0f, 0.0f, -45.0f, 0},
        {1, "Attack", "ms", 0.1f, 100.0f, 1.0f, 0},
        {2, "Hold", "ms", 0.0f, 1000.0f, 100.0f, 0},
        {3, "Release", "ms", 5.0f, 2000.0f, 150.0f, 0},
        {4, "Range", "dB", -90.0f, 0.0f, -90.0f, 0},
        {5, "Hysteresis", "dB", 0.0f, 24.0f, 0.0f, 0},
        {6, "Sidechain HP", "Hz", 20.0f, 2000.0f, 20.0f, 0},
        {7, "Downward Expander", "", 0.0f, 1.0f, 0.0f, 0},
        {8, "Ratio", ":1", 1.0f, 20.0f, 2.0f, 0},
        {9, "Sidechain LP", "Hz", 1000.0f, 20000.0f, 20000.0f, 0},
    };
    enum class State : uint8_t { Closed = 0, Attack = 1, Open = 2, Release = 3 };
    // What telemetry shows: the state, with an open gate that is running out
    // its hold time told apart.
    enum TelemetryState { kShowClosed = 0, kShowAttack = 1, kShowOpen = 2, kShowHolding = 3, kShowRelease = 4 };

    explicit GateNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;

private:
    // Per-block values derived from the parameters.
    struct Thresholds {
        float open, close;            // linear detector levels
        float attackStep, releaseStep;  // gain change per sample
        int holdSamples;
    };
    void prepareFloor(int sampleRate);
    float closedGain();
    void step(const Thresholds& t, float closed);

    float params[kParamCount];
    State state = State::Closed;
    float gain = 0.0f;
    OnePoleSmoother floorSmoother;  // the closed gain when not expanding
    bool floorReady = false;
    int floorRate = 0;
    float detectionEnvelope = 0.0f;
    float filteredEnvelope[2] = {0.0f, 0.0f};
    float rawEnvelope[2] = {0.0f, 0.0f};
    int holdCounter = 0;
    bool holding = false;
    DetectorFilter detector;
};
