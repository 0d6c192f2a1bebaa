// The audible path's arithmetic over one 480-frame pass: 7 channels each
// processed through their chain (empty or 4 nodes) and sent into 2 outputs
// (one steady, one mid-crossfade), then the two output stages with the
// clipper working on a loud mix. Counts allocations too.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/app/alloc_audit.h"
#include "engine/core/channel_processing.h"
#include "engine/core/output_stage.h"
#include "engine/core/route_send.h"
#include "engine/dsp/node_factory.h"

namespace {

constexpr uint32_t kFrames = 480;
constexpr uint32_t kChannels = 7;
constexpr uint32_t kOutputs = 2;

void BM_SevenChannelsIntoTwoOutputs(benchmark::State& state) {
    std::vector<std::vector<float>> pending(kChannels, std::vector<float>(2 * kFrames));
    for (uint32_t c = 0; c < kChannels; ++c)
        for (uint32_t i = 0; i < kFrames; ++i)
            pending[c][2 * i] = pending[c][2 * i + 1] = 0.3f * float(std::sin(0.13 * (i + c)));
    std::vector<ChannelState> channels(kChannels);
    std::vector<ChannelStrip> strips(kChannels);
    ChainScratch scratch;
    uint32_t nodeId = 1;
    for (auto& channel : channels) {
        channel.rack.reserve(32);
        for (int64_t n = 0; n < state.range(0); ++n) channel.rack.push_back(DspNodePtr(makeDspNode(0, nodeId++).release()));
    }
    std::vector<RouteSwitchState> routes(kChannels * kOutputs);
    std::vector<std::vector<float>> mix(kOutputs, std::vector<float>(2 * kFrames));
    std::vector<float> tap(2 * kFrames);
    std::vector<OutputStageStats> stats(kOutputs);
    const PassRamp ramp = passRamp(kFrames);
    RouteGainInputs gainIn;
    gainIn.gain = 1.0f;
    gainIn.requested = true;
    const RouteGainProduct gain = routeGainForPass(gainIn, ramp);
    AllocAuditTarget audit;
    uint64_t pass = 0;
    for (auto _ : state) {
        AllocAuditScope scope(&audit);
        for (uint32_t c = 0; c < kChannels; ++c)
            processChannelBlock(channels[c], strips[c], scratch, pending[c].data(), kFrames, 2);
        for (uint32_t o = 0; o < kOutputs; ++o) {
            std::fill(mix[o].begin(), mix[o].end(), 0.0f);
            for (uint32_t c = 0; c < kChannels; ++c) {
                RouteSwitchState& s = routes[o * kChannels + c];
                if (o == 1 && pass % 2 == 0) {  // a read jump every other pass on the second output
                    s.command = 1;
                    s.audible = 1;
                }
                const RouteSource source{pending[c].data(), 2, kFrames};
                mixRouteFromInput(s, source, 0, 0, kFrames, kFrames, 0, gain, {mix[o].data(), tap.data(), nullptr});
            }
            applyOutputGainAndClip(mix[o].data(), kFrames, 1.0f, 1.0f, 1.0f, ramp, stats[o]);
        }
        ++pass;
        benchmark::DoNotOptimize(mix[0].data());
        benchmark::DoNotOptimize(mix[1].data());
    }
    state.counters["allocations"] = double(audit.events.load());
    state.counters["limited_per_pass"] = double(stats[0].limited + stats[1].limited) / double(pass);
}
BENCHMARK(BM_SevenChannelsIntoTwoOutputs)->Arg(0)->Arg(4)->ArgName("chain");

}  // namespace
