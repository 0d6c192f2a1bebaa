/*
 * Stands in for a real processing node: parameter and band calls leave their latest arguments in
 * plain fields, and process leaves the audio untouched.
 */
#pragma once
// A node that records what the engine asked of it, for the command tests.
#include <atomic>

#include "engine/core/control/dsp_node_ptr.h"
#include "engine/dsp/dsp_node.h"

struct TestNode : DspNode {
    // Shared by all instances and changed only by constructor and destructor, so it shows whether
    // a node handed over has been destroyed.
    static inline std::atomic<int> alive{0};

    explicit TestNode(uint32_t id) : DspNode(id) { ++alive; }
    ~TestNode() override { --alive; }
    void process(float*, int, int, int) override {}
    NodeType type() const override { return 0; }
    void setParameter(int index, float value) override {
        lastParam = index;
        lastValue = value;
    }
    void setBand(int bandId, int, float frequency, float, float) override {
        lastBand = bandId;
        lastFrequency = frequency;
    }

    // The -1 here and in lastBand means no call has arrived yet.
    int lastParam = -1;
    float lastValue = 0.0f;
    int lastBand = -1;
    float lastFrequency = 0.0f;
};

inline DspNodePtr makeTestNode(uint32_t id) { return DspNodePtr(new TestNode(id)); }
