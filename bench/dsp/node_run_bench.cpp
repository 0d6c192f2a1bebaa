// Cost of running a chain through the node-running logic itself: eight
// pass-through nodes on 480-frame stereo blocks (one 10 ms pass), so the
// number is the framework's overhead per pass, not any effect's.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/dsp/node_factory.h"
#include "engine/dsp/node_runner.h"

namespace {

std::vector<std::unique_ptr<DspNode>> chainOf(NodeType type, int count) {
    std::vector<std::unique_ptr<DspNode>> chain;
    for (int i = 0; i < count; ++i) chain.push_back(makeDspNode(type, uint32_t(i + 1)));
    return chain;
}

void BM_PassThroughChain8x480(benchmark::State& state) {
    auto chain = chainOf(0, 8);
    std::vector<float> block(480 * 2, 0.25f);
    for (auto _ : state) {
        runNodeList(chain, nullptr, block.data(), 480, 2, 48000);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_PassThroughChain8x480);

// The same chain with delay rings (unattached plugin nodes, bypassed), so the
// ring, aligned dry copy and scrub are all on the path.
void BM_BypassedRingChain8x480(benchmark::State& state) {
    auto chain = chainOf(41, 8);
    for (auto& node : chain) node->bypassed = 1;
    std::vector<float> block(480 * 2, 0.25f);
    for (auto _ : state) {
        runNodeList(chain, nullptr, block.data(), 480, 2, 48000);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_BypassedRingChain8x480);

void BM_ScrubBlock480Stereo(benchmark::State& state) {
    auto node = makeDspNode(0, 1);
    std::vector<float> block(480 * 2, 0.25f);
    for (auto _ : state) {
        sanitizeNodeOutput(*node, block.data(), int(block.size()));
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_ScrubBlock480Stereo);

}  // namespace
