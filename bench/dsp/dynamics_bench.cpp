// Cost of one 480-frame stereo block (one 10 ms pass) through each dynamics
// node's process(), on a voice-like signal that keeps the detectors busy.
// Argument: the node type.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/dsp/node_factory.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 480;
constexpr int kBlocks = 100;  // one second of input, reused round robin

// A 180 Hz tone with sibilant noise bursts, swelling and fading four times a second.
std::vector<float> benchSignal() {
    std::vector<float> x(size_t(kFrames) * 2 * kBlocks);
    uint32_t seed = 1;
    for (size_t i = 0; i < x.size() / 2; ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        const double t = double(i) / kRate;
        const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        const double noise = (float(seed) / 4294967296.0f - 0.5f) * ((i / 2400) % 3 == 0 ? 0.6 : 0.0);
        const float v = float(swell * (0.7 * std::sin(2 * M_PI * 180 * t) + noise));
        x[2 * i] = v;
        x[2 * i + 1] = 0.9f * v;
    }
    return x;
}

void BM_DynamicsNode(benchmark::State& state) {
    const NodeType type = NodeType(state.range(0));
    std::unique_ptr<DspNode> node = makeDspNode(type, 1);
    if (type == 43) node->setParameter(0, 1.0f);
    const std::vector<float> key(1024, 0.1f);
    const std::vector<float> source = benchSignal();
    std::vector<float> work = source;
    int block = 0;
    for (auto _ : state) {
        if (block == kBlocks) {
            block = 0;
            state.PauseTiming();
            work = source;
            state.ResumeTiming();
        }
        node->feedSidechain(key.data(), int(key.size()), block * kFrames);
        node->process(work.data() + size_t(block) * kFrames * 2, kFrames, 2, kRate);
        benchmark::DoNotOptimize(work.data());
        ++block;
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DynamicsNode)->ArgName("type")->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(9)->Arg(10)->Arg(16)->Arg(29)->Arg(43);

}  // namespace
