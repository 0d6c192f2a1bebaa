// Cost of the capture sources per 10 ms period of 48 kHz stereo (the device
// thread fills one such period a hundred times a second).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/sim/audio_source.h"

namespace {

void BM_SourcePeriod(benchmark::State& state, const char* type) {
    FormatSpec f{48000, 2, 32, 0, true, true};
    std::string error;
    auto src = makeAudioSource(SourceSpec{type, 440.0, 0.3, ""}, f, error);
    std::vector<float> out(480 * 2);
    uint64_t position = 0;
    for (auto _ : state) {
        src->fill(position, out.data(), 480);
        position += 480;
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK_CAPTURE(BM_SourcePeriod, sine, "sine");
BENCHMARK_CAPTURE(BM_SourcePeriod, voiced, "voiced");
BENCHMARK_CAPTURE(BM_SourcePeriod, noise, "noise");

}  // namespace
