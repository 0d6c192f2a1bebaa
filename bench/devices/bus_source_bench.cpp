// A bus-source input's pass: one READ_LANE of the simulated driver's source
// lane plus resampling into the channel's backlog, beside speexdsp's
// resampler doing the same conversion (benchmark-only reference), and the
// latency from a lane write to the frame leaving the channel, measured in
// simulated time on the manual clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/core/bench_sim_root.h"
#include "common/bus_protocol.h"
#include "engine/core/channels/bus_source_pull.h"
#include "engine/core/outputs/control_device.h"
#include "engine/devices/capture_slot_streams.h"
#include "engine/dsp/primitives/polyphase_kernel.h"
#include "engine/dsp/primitives/polyphase_src.h"
#include "platform/sim/lane_player.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/test_clock.h"
#include "platform/win/clock.h"

#if VOCARI_REF_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

namespace {

std::vector<float> tone(uint32_t frames) {
    std::vector<float> v(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = float(0.5 * std::sin(i * 0.13));
    return v;
}

// A driver with a player into source 0, a bus-source stream on channel 2 and
// the engine's lane buffers, all on the manual clock.
struct LaneBench {
    explicit LaneBench(double rate) : player(0, SourceSpec{"sine", 440.0, 0.5, ""}, uint32_t(rate), 0.0) {
        TestClock::install();
        control = openControlDevice();
        streams.controlDeviceOpen = true;
        DeviceSlot slot;
        slot.request.kind = kRequestBusSource;
        slot.request.sourceIndex = 0;
        slot.request.rate = rate;
        slot.request.resampler = std::make_shared<PolyphaseSrc>(rate);
        streams.open(2, slot);
        stream = streams.stream(2);
        buffer.resize(sizeof(LaneReadRequest) + kLaneReadMaxBytes);
        scratch.resize(288000);
        context.control = control;
        context.buffer = buffer.data();
        context.scratch = scratch.data();
        context.scratchFrames = uint32_t(scratch.size() / 2);
        context.passFrames = 480;
        context.routed = true;
        context.counters = &counters;
        context.driftPpm = &driftPpm;
    }
    ~LaneBench() {
        streams.releaseAll();
        if (control) CloseHandle(control);
        SimMachine::forgetCurrent();
        TestClock::uninstall();
    }
    void tick() {
        TestClock::advanceMs(10);
        player.pump();
    }
    uint32_t read() { return readBusSourceLane(*stream, context); }
    void route() { stream->mix.pending.consume(std::min(480u, stream->mix.pending.frames())); }

    BenchSimRoot root;
    LanePlayer player;
    HANDLE control = nullptr;
    CaptureSlotStreams streams{7, 480, nullptr};
    StreamState* stream = nullptr;
    std::vector<uint8_t> buffer;
    std::vector<float> scratch;
    LaneReadContext context;
    BusSourceCounters counters;
    std::atomic<float> driftPpm{0};
};

void BM_BusSourcePass(benchmark::State& state) {
    LaneBench bench(double(state.range(0)));
    for (int i = 0; i < 50; ++i) {
        bench.tick();
        bench.read();
        bench.route();
    }
    uint64_t appended = 0;
    for (auto _ : state) {
        bench.tick();
        bench.route();
        // Timed by hand: pausing the benchmark's clock reads the thread's CPU
        // time through a system call, part of which would count as the pass.
        const auto start = std::chrono::steady_clock::now();
        appended += bench.read();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["frames_per_pass"] = double(appended) / double(state.iterations());
    state.counters["reseeds"] = double(bench.counters.counts.read(kSourceReseeds));
}
// The simulated lanes advance at 48 kHz, so the pass is measured at that ring rate;
// the resampler's cost at 44.1 kHz is below.
BENCHMARK(BM_BusSourcePass)->Arg(48000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The resampling alone: 480 lane frames (or 441 at 44.1 kHz) of stereo per
// pass, with each kernel: baseline (kernel 0), AVX2 with FMA (1) and
// AVX-512 (2) where the processor runs them.
void BM_PolyphaseSrcPass(benchmark::State& state) {
    const double rate = double(state.range(0));
    const uint32_t in = uint32_t(rate / 100);
    PolyphaseSrc src(rate);
    const PolyphaseRunFn kernels[] = {polyphaseRunBaseline, polyphaseRunWide, polyphaseRunAvx512};
    const char* names[] = {"baseline", "avx2+fma", "avx512"};
    const bool runs[] = {true, wideKernelAvailable(), avx512KernelAvailable()};
    const int64_t k = state.range(1);
    if (!runs[k]) return state.SkipWithError("this processor lacks the instructions");
    src.kernel = kernels[k];
    state.SetLabel(names[k]);
    const std::vector<float> input = tone(in);
    std::vector<float> out(4096);
    src.setRatio(1.0005);
    for (auto _ : state) benchmark::DoNotOptimize(src.process(input.data(), in, out.data(), 2048));
    state.SetItemsProcessed(state.iterations() * in);
}
BENCHMARK(BM_PolyphaseSrcPass)
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Args({48000, 2})
    ->Args({44100, 0})
    ->Args({44100, 1})
    ->Args({44100, 2})
    ->Unit(benchmark::kMicrosecond);

#if VOCARI_REF_SPEEXDSP
// speexdsp at quality 10 (its longest filter, the nearest to ours) and at its default 4.
void BM_SpeexResamplerPass(benchmark::State& state) {
    const uint32_t rate = uint32_t(state.range(0));
    const int quality = int(state.range(1));
    const uint32_t in = rate / 100;
    int err = 0;
    SpeexResamplerState* st = speex_resampler_init(2, rate, 48000, quality, &err);
    // The drift steering: a source 500 ppm fast is consumed 500 ppm faster.
    speex_resampler_set_rate_frac(st, uint32_t(rate * 10005ull / 10), 480000, rate, 48000);
    speex_resampler_skip_zeros(st);
    const std::vector<float> input = tone(in);
    std::vector<float> out(4096);
    for (auto _ : state) {
        spx_uint32_t inLen = in, outLen = 2048;
        speex_resampler_process_interleaved_float(st, input.data(), &inLen, out.data(), &outLen);
        benchmark::DoNotOptimize(outLen);
    }
    speex_resampler_destroy(st);
    state.SetItemsProcessed(state.iterations() * in);
}
BENCHMARK(BM_SpeexResamplerPass)
    ->Args({48000, 10})
    ->Args({48000, 4})
    ->Args({44100, 10})
    ->Args({44100, 4})
    ->Unit(benchmark::kMicrosecond);
#endif

// Simulated milliseconds from the driver clock passing a click written into
// the lane to the pass whose route takes that click out of the channel, and
// what that is made of: the backlog the drift servo holds the channel at (the
// cushion), the frames the resampler keeps back as look-ahead, and the rest,
// which is the wait for the next 10 ms pass and the click's place in it.
void BM_BusSourceLaneToChannelLatency(benchmark::State& state) {
    double worstMs = 0, sumMs = 0, cushionMs = 0, lookAheadMs = 0;
    int clicks = 0, cushionSamples = 0;
    for (auto _ : state) {
        LaneBench bench(48000);
        lookAheadMs = bench.stream->mix.lane.resampler->halfTaps * 1000.0 / 48000.0;
        // Silence until the servo has settled, then one click per 100 ms.
        std::vector<float> block(960, 0.0f);
        bool pendingClick = false;
        int64_t clickQpc = 0;
        for (int pass = 0; pass < 600; ++pass) {
            TestClock::advanceMs(10);
            std::fill(block.begin(), block.end(), 0.0f);
            const bool click = pass >= 300 && pass % 10 == 0 && !pendingClick;
            if (click) block[0] = block[1] = 1.0f;
            appendDriverLane(LaneKind::Source, 0, block.data(), 480, 48000);
            if (click) {
                pendingClick = true;
                // The click enters the lane at the driver clock now and is readable
                // once the clock passes it, within this pass's 10 ms.
                clickQpc = TestClock::now();
            }
            bench.read();
            PendingBuffer& pending = bench.stream->mix.pending;
            if (pass >= 300) {
                // What the route has still to take once this pass's frames are out.
                cushionMs += double(pending.frames() > 480 ? pending.frames() - 480 : 0) * 1000.0 / 48000.0;
                ++cushionSamples;
            }
            const uint32_t take = std::min(480u, pending.frames());
            for (uint32_t f = 0; f < take && pendingClick; ++f) {
                if (pending.data()[2 * f] > 0.3f) {
                    const int64_t leaveQpc = TestClock::now() + int64_t(f) * kQpcFrequency / 48000;
                    const double ms = double(leaveQpc - clickQpc) * 1000.0 / double(kQpcFrequency);
                    worstMs = std::max(worstMs, ms);
                    sumMs += ms;
                    ++clicks;
                    pendingClick = false;
                }
            }
            bench.route();
        }
    }
    const double meanMs = clicks ? sumMs / clicks : -1.0;
    const double cushion = cushionSamples ? cushionMs / cushionSamples : 0.0;
    state.counters["latency_ms_mean"] = meanMs;
    state.counters["latency_ms_worst"] = worstMs;
    state.counters["cushion_ms"] = cushion;
    state.counters["lookahead_ms"] = lookAheadMs;
    state.counters["pass_ms"] = meanMs - cushion - lookAheadMs;
    state.counters["clicks"] = clicks;
}
BENCHMARK(BM_BusSourceLaneToChannelLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
