#pragma once
// A converter that converts nothing: every query answers empty, every setter
// accepts. Tests of the persona plumbing build on it and override what they watch.
#include <cstdint>
#include <string>

#include "engine/persona/rvc_stream.h"

class SilentRvcStream : public RvcStream {
public:
    void push(const float*, int) override {}
    int pull(float*, int) override { return 0; }
    int pendingInput() const override { return 0; }
    int outputAvailable() const override { return 0; }
    int alignmentSlack() const override { return 0; }
    int crossfadeSamples() const override { return 0; }
    int blockSamples16k() const override { return 960; }
    double lastBlockMs() const override { return 0.0; }
    void takeTiming(uint32_t& blocks, double& worstMs, double& sumMs) override { blocks = 0, worstMs = sumMs = 0; }
    void reset() override {}
    void releaseThreadRunHolds() override {}
    bool setIndexRate(float) override { return true; }
    bool setPitchShift(int32_t) override { return true; }
    void setSpeakerId(int32_t) override {}
    bool setRetrievalIndex(const std::string&, const std::string&, const std::string&) override { return true; }
};
