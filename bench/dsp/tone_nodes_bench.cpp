// Cost of the EQ, filter and dynamic EQ nodes' process() per 480-frame stereo
// block (one 10 ms pass), with the spectrum analysis that runs every third
// block counted in the average. The EQ runs with 8 and 32 bands, the dynamic
// EQ with 8 keyed bands that are dipping.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/dsp/node_factory.h"

namespace {

constexpr int kFrames = 480;
constexpr int kRate = 48000;

std::vector<float> stereoNoise() {
    std::vector<float> block(kFrames * 2);
    uint32_t seed = 1;
    for (float& v : block) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        v = float(int32_t(seed)) / 2147483648.0f * 0.25f;
    }
    return block;
}

void runBlocks(benchmark::State& state, DspNode& node, const std::vector<float>* key = nullptr) {
    const std::vector<float> input = stereoNoise();
    std::vector<float> block = input;
    for (auto _ : state) {
        if (key) node.feedSidechain(key->data(), int(key->size()), 0);
        block = input;  // keeps the level steady; a copy costs little beside the filters
        node.process(block.data(), kFrames, 2, kRate);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_EqBands(benchmark::State& state) {
    auto node = makeDspNode(3, 1);
    for (int id = 1; id <= state.range(0); ++id) node->setBand(id, id % 3, 40.0f * float(id * id), 4, 1.5f);
    runBlocks(state, *node);
}
BENCHMARK(BM_EqBands)->Arg(8)->Arg(32);

void BM_HighPassFilter(benchmark::State& state) {
    auto node = makeDspNode(7, 1);
    runBlocks(state, *node);
}
BENCHMARK(BM_HighPassFilter);

void BM_SidechainEq8KeyedBands(benchmark::State& state) {
    auto node = makeDspNode(40, 1);
    node->setParameter(0, 2);
    for (int id = 1; id <= 8; ++id) {
        node->setBand(id, 0, 150.0f * float(id * id), 0, 2);
        node->setBandParam(id, 4, -12);
    }
    std::vector<float> key(1024);
    for (size_t i = 0; i < key.size(); ++i) key[i] = float(0.5 * std::sin(2.0 * M_PI * 1104.0 * double(i) / kRate));
    runBlocks(state, *node, &key);
}
BENCHMARK(BM_SidechainEq8KeyedBands);

}  // namespace
