// Costs on the capture path: a drain thread appending one 480-frame stereo
// packet to an overwrite ring, and the mix thread's pull of one pass through
// the drift resampler into the channel's backlog and its end-of-pass consume.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/channels/channel_input_step.h"
#include "engine/devices/drained_channel_input.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/stream_state.h"
#include "engine/devices/capture_packet_sink.h"

namespace {

std::vector<float> tone(uint32_t frames) {
    std::vector<float> v(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = static_cast<float>(0.5 * std::sin(i * 0.13));
    return v;
}

void BM_DrainPacketIntoRing(benchmark::State& state) {
    SampleRing ring;
    ring.reset(8192, true, 960);
    std::vector<float> scratch(960);
    DrainCounters counters;
    CapturePacketSink sink{&ring, &scratch, &counters, 2, false};
    const std::vector<float> samples = tone(480);
    DrainPacket packet;
    packet.data = samples.data();
    packet.frames = 480;
    std::vector<float> out(960);
    for (auto _ : state) {
        sink.take(packet);
        benchmark::DoNotOptimize(ring.read(out.data(), out.size()));
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_DrainPacketIntoRing);

void BM_DriftPullOnePass(benchmark::State& state) {
    SampleRing ring;
    ring.reset(8192, true, 960);
    DrainedChannelInput input;
    input.open(2, 4096, 480);
    const std::vector<float> samples = tone(480);
    for (auto _ : state) {
        ring.write(samples.data(), samples.size(), 2);
        input.pull(ring, 480, 480, 0);
        input.consume(std::min<uint32_t>(480, input.backlogFrames()));
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_DriftPullOnePass);

}  // namespace

// The input half of a mix pass on an engine with seven drained captures: each
// channel's ring receives one 480-frame packet, the channel loop pulls all
// seven through their drift resamplers, and the end of the pass consumes.
void BM_SevenChannelInputsOnePass(benchmark::State& state) {
    AudioEngine engine(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{}, std::vector<DeviceInfo>{});
    MixThreadContext context;
    PassClock pass;
    pass.frames = 480;
    std::vector<std::unique_ptr<StreamState>> streams;
    for (uint32_t c = 0; c < AudioEngine::kChannels; ++c) {
        auto s = std::make_unique<StreamState>();
        s->device.inputKind = kInputDrainedCapture;
        s->device.driftActive = true;
        s->device.setpointPeriodFrames = 480;
        s->device.drain = std::make_unique<CaptureDrain>(nullptr, nullptr, 2, 480, 4096, false);  // its ring only
        s->mix.openPending(2, maxResampledFrames(4096));
        s->mix.drift.open(2, 4096, 480, &s->mix.pending);
        s->mix.pacing = InputPacing::of(s->device);
        engine.mix.channelInputs[c].stream = s.get();
        engine.mix.channelInputs[c].active = true;
        streams.push_back(std::move(s));
    }
    const std::vector<float> samples = tone(480);
    for (auto _ : state) {
        for (auto& s : streams) s->device.drain->ring.write(samples.data(), samples.size(), 2);
        runChannelInputs(engine.mixRecords(), context, pass);
        consumeChannelInputs(engine.mix, context);
    }
    for (auto& in : engine.mix.channelInputs) in = {};
    state.SetItemsProcessed(state.iterations() * 480 * AudioEngine::kChannels);
}
BENCHMARK(BM_SevenChannelInputsOnePass);
