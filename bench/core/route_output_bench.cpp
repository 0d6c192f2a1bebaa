// The audible path over one 480-frame pass, first as bare arithmetic: 7 channels each
// processed through their chain (empty or 4 nodes) and sent into 2 outputs
// (one steady, one mid-crossfade), then the two output stages with the
// clipper working on a loud mix. Counts allocations too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/core/bench_active_channels.h"
#include "bench/core/bench_sim_root.h"
#include "engine/base/alloc_audit.h"
#include "engine/core/audio_engine.h"
#include "engine/core/outputs/hardware_outputs.h"
#include "engine/devices/render_slot_streams.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/stream_state.h"
#include "engine/devices/wasapi_render.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "engine/core/channels/channel_processing.h"
#include "engine/core/outputs/output_stage.h"
#include "engine/core/routes/route_send.h"
#include "engine/dsp/node_factory.h"

namespace {

constexpr uint32_t kFrames = 480;
constexpr uint32_t kChannels = 7;
constexpr uint32_t kOutputs = 2;

void BM_SevenChannelsIntoTwoOutputs(benchmark::State& state) {
    std::vector<std::vector<float>> backlogs(kChannels, std::vector<float>(2 * kFrames));
    for (uint32_t c = 0; c < kChannels; ++c)
        for (uint32_t i = 0; i < kFrames; ++i)
            backlogs[c][2 * i] = backlogs[c][2 * i + 1] = 0.3f * float(std::sin(0.13 * (i + c)));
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
            processChannelBlock(channels[c], strips[c], scratch, backlogs[c].data(), kFrames, 2);
        for (uint32_t o = 0; o < kOutputs; ++o) {
            std::fill(mix[o].begin(), mix[o].end(), 0.0f);
            for (uint32_t c = 0; c < kChannels; ++c) {
                RouteSwitchState& s = routes[o * kChannels + c];
                if (o == 1 && pass % 2 == 0) {  // a read jump every other pass on the second output
                    s.command = 1;
                    s.audible = 1;
                }
                const RouteSource source{backlogs[c].data(), 2, kFrames};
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

namespace {

const char* const kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";

// The real pass: 7 live stereo inputs, each routed to bus 0 and to the
// simulated speakers, with empty or 4-node chains. Every pass each channel
// takes a packet of audio and runs it through its chain before the routes mix
// it. Delivering the packets (the drain threads' or the capture's work) is
// left out of the time; the pass itself runs under the allocation audit.
void runFullPassWithLiveChannels(benchmark::State& state, BenchInputKind kind) {
    BenchSimRoot root;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    AudioEngine engine({}, {}, {});
    engine.prepare(true);
    MixThreadContext context;
    setUpMixThread(engine, context);

    RenderClientOpen open = openRenderClient(kSpeakers, false);
    if (!open.ok) {
        state.SkipWithError("speakers did not open");
        return;
    }
    std::unique_ptr<RenderStreamState> speakers = makeRenderStream(kSpeakers, std::move(open), 1440);
    bindOutputStream(engine, 0, speakers.get());

    BenchActiveChannels inputs(engine, kind);
    uint32_t nodeId = 1;
    for (uint32_t c = 0; c < kChannels; ++c) {
        for (int64_t n = 0; n < state.range(0); ++n)
            engine.channels[c].rack.push_back(DspNodePtr(makeDspNode(0, nodeId++).release()));
        engine.setRoute(c, 0, true);
        engine.setRoute(c, 6, true);
    }
    // Passes of the usual 480 frames: the clock is set back by the time not waited.
    const auto pass = [&] {
        engine.mixClock.lastTickQpc = qpcNow() - kQpcFrequency / 100;
        runMixPass(engine, context, false);
    };
    // The pass that adopts the inputs, a cushion, and passes until the
    // drift servos and the routes have settled.
    pass();
    inputs.feed(1440);
    pass();
    for (int i = 0; i < 50; ++i) {
        inputs.feed(engine.mixClock.lastPassFrames.load());
        pass();
    }
    if (!inputs.allActive()) {
        state.SkipWithError("channel inputs were not adopted");
        return;
    }
    AllocAuditTarget audit;
    uint64_t channelFrames = 0;
    const uint64_t busSamplesBefore = engine.outputStage[6].samples;
    for (auto _ : state) {
        state.PauseTiming();
        inputs.feed(engine.mixClock.lastPassFrames.load());
        engine.mixClock.lastTickQpc = qpcNow() - kQpcFrequency / 100;
        state.ResumeTiming();
        engine.passAudit = &audit;
        runMixPass(engine, context, false);
        engine.passAudit = nullptr;
        channelFrames += inputs.framesLastPass();
    }
    const double passes = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["allocations"] = double(audit.events.load());
    state.counters["channel_frames_per_pass"] = double(channelFrames) / passes;
    state.counters["bus_samples_per_pass"] = double(engine.outputStage[6].samples - busSamplesBefore) / passes;
    inputs.detach();
    engine.outputStreams[0] = nullptr;
    tearDownMixThread(engine, context);
}

// Each input a drained capture: the pass pulls its ring through the drift resampler.
void BM_FullPassSevenChannelsIntoBusAndSpeakers(benchmark::State& state) {
    runFullPassWithLiveChannels(state, BenchInputKind::DrainedCapture);
}
BENCHMARK(BM_FullPassSevenChannelsIntoBusAndSpeakers)->Arg(0)->Arg(4)->ArgName("chain");

// Each input fed by hand: the same pass less the capture pull and its resampling.
void BM_FullPassSevenHandFedChannelsIntoBusAndSpeakers(benchmark::State& state) {
    runFullPassWithLiveChannels(state, BenchInputKind::HandFed);
}
BENCHMARK(BM_FullPassSevenHandFedChannelsIntoBusAndSpeakers)->Arg(0)->Arg(4)->ArgName("chain");

}  // namespace
