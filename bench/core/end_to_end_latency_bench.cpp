// End-to-end latency on the default simulated machine with empty chains: an
// impulse train played by the USB mic reaches bus 0 and the speakers; each
// impulse's emission (a second capture of the mic), its place in the bus
// lane and its playing on the speakers (a loopback of them) are timed on the
// performance counter, beside what the engine reports for each output. The
// process runs on the manual counter, so every device period and pass happens
// on time and the figures are the engine's own, whatever the machine's load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/core/bench_mic_to_bus.h"
#include "bench/core/bench_sim_root.h"
#include "platform/sim/driver_config.h"

namespace {

using namespace mic_to_bus;

// An impulse every 200 ms: longer than any path, so each arrival is matched
// to its own emission.
constexpr size_t kSpacing = 9600;
constexpr double kSpacingMs = 200.0;

struct LatencyRun {
    double micToSpeakers = 0, micToLane = 0, presentationMs = 0;
    float reportedSpeakers = 0, reportedBus = 0, reportedBusDriver = 0;
    size_t impulses = 0;
};

LatencyRun measure(const std::string& root) {
    LatencyRun run;
    const std::string wav = root + "/impulses.wav";
    std::vector<float> train(48000, 0.0f);
    for (size_t i = 0; i < train.size(); i += kSpacing) train[i] = 0.5f;
    writeMicWav(wav, train);
    run.presentationMs = double(loadDriverState().presentationDelayMs);
    Timed mic, speakers, lane;
    {
        Rig rig(wav);
        // Twenty seconds to settle: a new input's drift servo walks the few
        // frames its start landed beside its target off at 0.01%, which
        // takes up to fifteen seconds, and the figures are the steady ones.
        for (int i = 0; i < 2000; ++i) Rig::tick();
        rig.beginRecording();
        for (int i = 0; i < 500; ++i) {
            Rig::tick();
            rig.collect();
        }
        const MixStatus s = rig.status();
        run.reportedSpeakers = s.hwLatencyMs;
        run.reportedBus = s.busLatencyMs;
        run.reportedBusDriver = s.busDriverLatencyMs;
        mic = rig.mic.got;
        speakers = rig.speakers.got;
        lane = rig.lane.recorded;
    }
    const std::vector<double> sent = impulseTimes(mic);
    run.impulses = sent.size();
    run.micToSpeakers = meanDelayMs(sent, impulseTimes(speakers), kSpacingMs);
    run.micToLane = meanDelayMs(sent, impulseTimes(lane), kSpacingMs);
    return run;
}

void BM_EndToEndLatencyMicToBusAndSpeakers(benchmark::State& state) {
    BenchSimRoot root;
    LatencyRun run;
    for (auto _ : state) run = measure(root.path.string());
    state.counters["impulses"] = double(run.impulses);
    state.counters["speakers_measured_ms"] = run.micToSpeakers;
    state.counters["speakers_reported_ms"] = run.reportedSpeakers;
    state.counters["bus_lane_measured_ms"] = run.micToLane;
    state.counters["bus_reported_ms"] = run.reportedBus;
    state.counters["bus_driver_reported_ms"] = run.reportedBusDriver;
    state.counters["bus_engine_part_ms"] = run.micToLane - run.presentationMs;
    std::printf("\n%-22s %10s %10s\n%-22s %10.2f %10.2f\n%-22s %10.2f %10.2f\n%-22s %10.2f %10.2f\n", "path",
                "measured", "reported", "mic -> speakers", run.micToSpeakers, double(run.reportedSpeakers),
                "mic -> bus lane", run.micToLane, double(run.reportedBus), "mic -> bus due time",
                run.micToLane - run.presentationMs, double(run.reportedBus - run.reportedBusDriver));
}
BENCHMARK(BM_EndToEndLatencyMicToBusAndSpeakers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
