#pragma once
// Type 0: passes audio unchanged; a placeholder slot in a chain.
#include "engine/dsp/dsp_node.h"

class PassThroughNode final : public DspNode {
public:
    explicit PassThroughNode(uint32_t nodeId) : DspNode(nodeId) {}
    void process(float*, int, int, int) override {}
    NodeType type() const override { return 0; }
};
