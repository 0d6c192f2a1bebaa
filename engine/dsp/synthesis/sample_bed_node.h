#pragma once
// Node type 39: adds a background recording under the voice on every
// channel: one of three loops, or one-shot events at random times, through a
// tone-controlled low-pass at a level applied squared. Made by the node
// factory; the first one made builds the recordings. process() runs on the
// mix thread.
#include <cstdint>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

class SampleBedNode final : public DspNode {
public:
    static constexpr NodeType kType = 39;
    enum Param { kSound = 0, kLevel = 1, kTone = 2, kEvents = 3, kParamCount = 4 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Sound", "", 0.0f, 3.0f, 0.0f, 0},
        {1, "Level", "%", 0.0f, 100.0f, 30.0f, 0},
        {2, "Tone", "%", 0.0f, 100.0f, 60.0f, 0},
        {3, "Events", "%", 0.0f, 100.0f, 40.0f, 0},
    };
    static constexpr int kEventSound = 3;

    explicit SampleBedNode(uint32_t nodeId);
    ~SampleBedNode() override;

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }

    // The sound playing, its loop position, the level and tone it has glided
    // to, and the events started so far, for tests.
    int currentSound() const { return playing; }
    float loopPosition() const { return loopPos; }
    float levelNow() const { return levelSmoother.current; }
    float toneNow() const { return toneSmoother.current; }
    bool eventPlaying() const { return eventOn; }
    uint64_t eventsStarted() const { return eventCount; }

private:
    void restart(int sampleRate);
    void switchSound(int sampleRate);
    float nextUniform();
    float loopSample(float step);
    float eventSample(float step, int sampleRate);

    int requested = 0, playing = 0;
    float level = 0.3f, tone = 0.6f, events = 0.4f;
    OnePoleSmoother levelSmoother, toneSmoother;
    float loopPos = 0.0f, eventPos = 0.0f, eventGain = 0.0f;
    bool eventOn = false;
    bool layerB = false;
    int64_t countdown = 0;
    float lowPass = 0.0f, lowPassFactor = 1.0f;
    float fade = 1.0f, fadeStep = 1.0f;
    uint32_t randomWord = 0xB5297A4Du;
    int stateRate = 0;
    uint64_t eventCount = 0;
};
