// reset(): whatever a node has heard, after it the node answers the same
// input with the same output, parameters kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/dsp/node_factory.h"

namespace node_reset_test {

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;

std::vector<float> noise(int frames, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(frames) * 2);
    for (float& v : x) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        v = float(int32_t(seed)) / 2147483648.0f * 0.5f;
    }
    return x;
}

void run(DspNode& node, std::vector<float>& x) {
    for (size_t at = 0; at + size_t(kBlock) * 2 <= x.size(); at += size_t(kBlock) * 2)
        node.process(x.data() + at, kBlock, 2, kRate);
}

}  // namespace

TEST(NodeReset, TwoNodesThatHeardDifferentThingsAnswerAlikeAfterAReset) {
    // Each with a setting that keeps state audible: feedback, long tails, glides.
    const std::vector<std::pair<NodeType, std::vector<std::pair<int, float>>>> nodes = {
        {9, {{0, -9.0f}, {1, 40.0f}}},   // gain utility
        {11, {{0, 24.0f}, {5, 1.0f}}},   // saturator, oversampled
        {12, {}},                        // reverb
        {13, {{0, 20.0f}, {1, 80.0f}}},  // delay
        {14, {}},                        // chorus
        {17, {}},                        // ring modulator
        {18, {{2, 90.0f}}},              // flanger
        {19, {{2, 90.0f}}},              // phaser
        {29, {{0, 100.0f}, {1, -60.0f}}},  // transient shaper
        {32, {}},                        // vibrato
    };
    for (const auto& [type, parameters] : nodes) {
        SCOPED_TRACE(type);
        std::unique_ptr<DspNode> a = makeDspNode(type, 1), b = makeDspNode(type, 1);
        ASSERT_TRUE(a && b);
        for (DspNode* n : {a.get(), b.get()})
            for (const auto& [index, value] : parameters) n->setParameter(index, value);
        std::vector<float> heardA = noise(kRate / 2, 3), heardB = noise(kRate / 5, 11);
        run(*a, heardA);
        run(*b, heardB);
        a->reset();
        b->reset();
        std::vector<float> outA = noise(kRate / 2, 29), outB = outA;
        run(*a, outA);
        run(*b, outB);
        EXPECT_EQ(outA, outB);
    }
}

}  // namespace node_reset_test
