#pragma once
// Node type 6: a brick-wall peak limiter that delays channels 0 and 1 by its
// 0.05..5 ms lookahead so each peak's gain ramp is complete when it leaves.
// Made and prepared by the node factory; process() runs on the mix thread.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/dsp/dsp_node.h"
#include "engine/dsp/param_spec.h"

class LimiterNode final : public DspNode {
public:
    static constexpr NodeType kType = 6;
    enum Param { kCeiling = 0, kRelease = 1, kAttack = 2, kParamCount = 3 };
    static constexpr ParamSpec kParams[kParamCount] = {
        {0, "Ceiling", "dB", -12.0f, 0.0f, -1.0f, 0},
        {1, "Release", "ms", 10.0f, 500.0f, 50.0f, 0},
        {2, "Attack", "ms", 0.05f, 5.0f, 0.5f, 0},
    };
    // The longest lookahead, 5 ms at the factory's 48000 Hz.
    static constexpr int kMaxLookahead = 240;

    explicit LimiterNode(uint32_t nodeId);

    void process(float* interleaved, int frames, int channels, int sampleRate) override;
    void setParameter(int index, float value) override;
    NodeType type() const override { return kType; }
    bool snapshotTelemetry(NodeTelemetry& out) override;
    int latencySamples(int sampleRate) const override;
    int maxLatencySamples() const override { return kMaxLookahead; }
    void prepare(int sampleRate) override;

private:
    // Ring arithmetic without a division: every index and offset is below capacity.
    size_t wrap(size_t i) const { return i >= capacity ? i - capacity : i; }
    size_t back(size_t k) const { return writePos >= k ? writePos - k : writePos + capacity - k; }
    int lookaheadFor(int sampleRate) const;
    void configureLookahead(int lookahead);
    void rebuildWindow();
    void rebuildFirstAverage();
    void pushWindow(uint64_t index, float value);
    void relimitBuffered(float ceiling);
    void beginBlock(int sampleRate, float ceiling);
    float outputGain(size_t delayedPos, float averaged) const { return std::min(rawGain[delayedPos], averaged); }
    // The meters and applied gain of one block, kept in locals while it runs.
    struct Meters {
        float input[2], output[2];
        float gain;
        float fall;
    };
    bool atUnity() const;
    float takeFrame(const float* frame, bool stereo, float x[2], Meters& meters);
    void giveFrame(float* frame, bool stereo, float y0, float y1, Meters& meters);
    void passAtUnity(float* frame, bool stereo, const float x[2], Meters& meters);
    int passQuietRunAtUnity(float* frames, int count, int channels, float ceiling, Meters& meters);
    void limitFrame(float* frame, bool stereo, const float x[2], float peak, float ceiling, double release,
                    Meters& meters);

    float params[kParamCount];

    size_t capacity = 0;
    std::vector<float> delay[2];
    std::vector<float> rawGain, smoothedGain, firstAverage;
    // Sliding minimum: a monotonic queue of (sample index, gain) in two rings.
    std::vector<uint64_t> windowIndex;
    std::vector<float> windowValue;
    uint64_t windowHead = 0, windowCount = 0;
    uint64_t counter = 0;
    size_t writePos = 0;

    int lookahead = 1, previousLookahead = 1;
    int firstLength = 2, secondLength = 1;
    int crossfadeLength = 1, crossfadeLeft = 0;
    bool primed = false;
    float previousCeiling = 1e30f;
    double releaseState = 1.0;
    double firstSum = 0.0, secondSum = 0.0;

    float appliedGain = 1.0f;
    float inputEnvelope[2] = {0.0f, 0.0f};
    float outputEnvelope[2] = {0.0f, 0.0f};
};
