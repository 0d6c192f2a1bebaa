// The mix on an ASIO master beside the timer clock, in one run.
// Jitter: the simulated interface switches buffers on its own clock at 64,
// 128 and 256 frames while this thread runs the mix passes it paces; each
// pass's start is timed against the one before and compared with the block's
// duration. The timer reference runs the same passes on the 10 ms timer with
// no master. Latency: the interface on a stepped clock plays a 10 Hz sine
// into its first input pair, routed to its first output pair; the sine's
// phase in the output buffers against the input buffers gives the frames the
// mix adds, deterministic whatever the machine's load. Input to output counts
// those frames plus the one block the output half waits to be played.
// Stall: with the master at 128 frames, a webcam mic plays on plain speakers
// (both WASAPI) while the interface stops switching for a second; the longest
// silence the speakers play is timed, beside the two 103 ms waits the master
// gets before the timer paces.
// VOCARI_ASIO_BENCH_SECONDS sets each jitter case's length (default 5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/core/bench_sim_root.h"
#include "engine/core/audio_engine.h"
#include "engine/core/mix/mix_thread.h"
#include "engine/devices/device_side.h"
#include "engine/devices/stream_state.h"
#include "platform/sim/sim_asio_drivers.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/wav_file.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "tests/support/sine_delay.h"

namespace {

const char* const kDriver = "Acme USB ASIO";
const std::string kMic = "{0.0.1.00000000}.{acme-mic}";
const std::string kSpeakers = "{0.0.0.00000000}.{acme-speakers}";
const std::string kWebcam = "{0.0.1.00000000}.{webcam-mic}";
const std::string kPlain = "{0.0.0.00000000}.{plain-speakers}";
constexpr double kSineHz = 10.0;
constexpr double kLevel = 0.5;

double runSeconds() {
    const char* s = getenv("VOCARI_ASIO_BENCH_SECONDS");
    const double v = s ? atof(s) : 0.0;
    return v > 0 ? v : 5.0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[i];
}

// The interface's mic and speakers, and its driver on its own or a stepped clock.
class Rig {
public:
    Rig(const std::string& root, long block, bool stepped, bool withDriver) {
        const std::string format =
            "{\"rate\": 48000, \"channels\": 2, \"bits\": 32, \"float\": true, \"extensible\": true}";
        const std::string period = "\"period\": {\"default\": 100000, \"minimum\": 30000}";
        auto mic = [&](const std::string& id, const std::string& name) {
            return "{\"id\": \"" + id + "\", \"flow\": \"capture\", \"state\": \"active\", \"friendlyName\": \"" +
                   name + "\", \"mixFormat\": " + format + ", \"deviceFormat\": " + format + ", " + period +
                   ", \"source\": {\"type\": \"sine\", \"frequency\": 997, \"level\": 0.5}}";
        };
        auto speakers = [&](const std::string& id, const std::string& name, const std::string& tap) {
            return "{\"id\": \"" + id + "\", \"flow\": \"render\", \"state\": \"active\", \"friendlyName\": \"" +
                   name + "\", \"mixFormat\": " + format + ", " + period +
                   (tap.empty() ? std::string() : ", \"tap\": \"" + tap + "\"") + "}";
        };
        tapPath = root + "/plain-speakers.wav";
        const std::string machine = root + "/machine-template.json";
        FILE* f = std::fopen(machine.c_str(), "w");
        const std::string text = "{\"endpoints\": [" + mic(kMic, "Microphone (Acme USB Audio)") + ", " +
                                 mic(kWebcam, "Microphone (Webcam)") + ", " +
                                 speakers(kSpeakers, "Speakers (Acme USB Audio)", "") + ", " +
                                 speakers(kPlain, "Speakers", tapPath) + "]}";
        std::fputs(text.c_str(), f);
        std::fclose(f);
        setenv("VOCARI_DEFAULT_MACHINE", machine.c_str(), 1);
        setenv("VOCARI_EXCLUSIVE_OUT", "", 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::vector<AsioDriverInfo> drivers;
        if (withDriver) {
            SimAsioDriverSetup setup;
            setup.name = kDriver;
            setup.inputs = {{"In 1", ASIOSTFloat32LSB}, {"In 2", ASIOSTFloat32LSB}};
            setup.outputs = {{"Out 1", ASIOSTFloat32LSB}, {"Out 2", ASIOSTFloat32LSB}};
            setup.minSize = block;
            setup.maxSize = block;
            setup.preferredSize = block;
            setup.manualClock = stepped;
            setup.inputFrequency = kSineHz;
            setup.inputLevel = kLevel;
            addSimAsioDriver(setup);
            drivers.push_back({kDriver, simAsioClsidFor(kDriver)});
        }
        auto info = [](const std::string& id, const std::string& name) {
            DeviceInfo d;
            d.id = id;
            d.name = name;
            return d;
        };
        engine = std::make_unique<AudioEngine>(
            drivers,
            std::vector<DeviceInfo>{info(kMic, "Microphone (Acme USB Audio)"), info(kWebcam, "Microphone (Webcam)")},
            std::vector<DeviceInfo>{info(kSpeakers, "Speakers (Acme USB Audio)"), info(kPlain, "Speakers")});
        engine->prepare(false);
        engine->deviceSide->markRunning();
        engine->handOver.mixRunning.store(1);
        engine->deviceThread = std::thread(AudioEngine::deviceThreadMain, engine.get());
        setUpMixThread(engine->mixRecords(), context);
        engine->bindBusSource(0, kMic, false, -1, 0);
        engine->setOutputDevice(0, kSpeakers);
        engine->setRoute(0, 0, true);
    }
    ~Rig() {
        engine->handOver.mixRunning.store(0);
        tearDownMixThread(engine->mixRecords(), context);
        engine.reset();
        SimMachine::forgetCurrent();
        CoUninitialize();
        unsetenv("VOCARI_EXCLUSIVE_OUT");
        unsetenv("VOCARI_DEFAULT_MACHINE");
    }
    void pass() { runMixPass(engine->mixRecords(), context, true); }
    bool routed() const {
        return engine->handOver.streams.inputKind[0].load() != kInputNone &&
               engine->mix.mixSide.kindMirror[0].load() != 0;
    }

    // The webcam mic on channel 1, played on the plain speakers at output 1.
    void addWasapiPath() {
        engine->bindBusSource(1, kWebcam, false, -1, 0);
        engine->setOutputDevice(1, kPlain);
        engine->setRoute(1, 1, true);
    }

    std::unique_ptr<AudioEngine> engine;
    MixThreadContext context;
    std::string tapPath;
};

struct Jitter {
    double p50 = 0, p99 = 0, max = 0;
    size_t passes = 0;
};

// Pass starts timed on the counter; the distance of each interval from the block's duration.
Jitter measureJitter(Rig& rig, double blockUs, bool asio) {
    for (int i = 0; i < 2000 && !rig.routed(); ++i) rig.pass();
    for (int i = 0; i < 200; ++i) rig.pass();  // the clock settles (the master's join, first fills)
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    std::vector<double> deviations;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(runSeconds());
    int64_t last = 0;
    while (std::chrono::steady_clock::now() < end) {
        rig.pass();
        const int64_t now = qpcNow();
        const bool paced = !asio || rig.engine->mix.mixClock.clockSource.load() == MixClockSource::asio;
        if (last && paced) {
            const double us = double(now - last) * 1e6 / double(f.QuadPart);
            const double passUs = asio ? double(rig.engine->mix.mixClock.lastPassFrames.load()) * 1e6 / 48000.0 : blockUs;
            deviations.push_back(std::fabs(us - passUs));
        }
        last = now;
    }
    return Jitter{percentile(deviations, 0.5), percentile(deviations, 0.99), percentile(deviations, 1.0),
                  deviations.size()};
}

// Frames between a sample entering the input buffers and leaving in the output buffers.
double measureBufferFrames(Rig& rig, long block) {
    for (int i = 0; i < 2000 && !rig.routed(); ++i) rig.pass();
    std::vector<float> out;
    uint64_t switches = 0, firstOut = 0;
    const long inputs = 2;
    for (int i = 0; i < 400; ++i) {
        switches += uint64_t(stepSimAsioDriver(kDriver, 1));
        rig.pass();
        if (i < 200) continue;
        // The half just switched: the driver alternates, starting with half 0.
        const long half = long((switches - 1) % 2);
        const float* buffer = static_cast<const float*>(simAsioDriverBuffer(kDriver, inputs, half));
        if (!buffer) continue;
        if (out.empty()) firstOut = (switches - 1) * uint64_t(block);
        out.insert(out.end(), buffer, buffer + block);
    }
    return sineDelayFrames(out, firstOut, kSineHz, 48000.0);
}

// The longest run of silent frames the plain speakers played after they first sounded.
double longestSilenceMs(const std::string& tap) {
    WavData wav;
    std::string error;
    if (!readWav(tap, wav, error) || wav.channels == 0) return -1.0;
    size_t run = 0, longest = 0;
    bool sounded = false;
    for (size_t i = 0; i < wav.frames(); ++i) {
        const bool quiet = std::fabs(wav.samples[i * wav.channels]) < 1e-4f;
        if (!quiet) {
            sounded = true;
            run = 0;
        } else if (sounded) {
            longest = std::max(longest, ++run);
        }
    }
    return double(longest) * 1000.0 / double(wav.rate);
}

void runFor(Rig& rig, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) rig.pass();
}

// A second without switches while a WASAPI path plays; the longest silence it left.
double measureStallGap(Rig& rig) {
    rig.addWasapiPath();
    for (int i = 0; i < 2000 && !(rig.routed() && rig.engine->mix.mixSide.kindMirror[1].load() != 0); ++i) rig.pass();
    runFor(rig, 1.0);
    changeSimAsioDriver(kDriver, [](SimAsioDriverSetup& s) { s.stalled = true; });
    runFor(rig, 1.0);
    changeSimAsioDriver(kDriver, [](SimAsioDriverSetup& s) { s.stalled = false; });
    runFor(rig, 1.0);
    return longestSilenceMs(rig.tapPath);
}

void BM_AsioClockJitterAndLatency(benchmark::State& state) {
    const long blocks[] = {64, 128, 256};
    struct Row {
        long block;
        Jitter jitter;
        double bufferFrames;
    };
    std::vector<Row> rows;
    Jitter timer;
    double stallGapMs = 0;
    for (auto _ : state) {
        rows.clear();
        for (long block : blocks) {
            Row row{block, {}, 0};
            {
                BenchSimRoot root;
                Rig rig(root.path.string(), block, false, true);
                row.jitter = measureJitter(rig, double(block) * 1e6 / 48000.0, true);
            }
            {
                BenchSimRoot root;
                Rig rig(root.path.string(), block, true, true);
                row.bufferFrames = measureBufferFrames(rig, block);
            }
            rows.push_back(row);
        }
        {
            BenchSimRoot root;
            Rig rig(root.path.string(), 480, false, false);
            timer = measureJitter(rig, 10000.0, false);
        }
        BenchSimRoot root;
        Rig rig(root.path.string(), 128, false, true);
        stallGapMs = measureStallGap(rig);
    }
    std::printf("\n%-14s %8s %12s %12s %12s %14s %14s %12s\n", "clock", "passes", "jitter_p50", "jitter_p99",
                "jitter_max", "in->out (ms)", "2 blocks+1ms", "buffer fr");
    for (const Row& r : rows) {
        const double blockMs = double(r.block) * 1000.0 / 48000.0;
        const double latencyMs = (r.bufferFrames + double(r.block)) * 1000.0 / 48000.0;
        std::printf("asio %4ld fr    %8zu %10.0f us %10.0f us %10.0f us %14.2f %14.2f %12.0f\n", r.block,
                    r.jitter.passes, r.jitter.p50, r.jitter.p99, r.jitter.max, latencyMs, 2 * blockMs + 1.0,
                    r.bufferFrames);
        const std::string k = "asio" + std::to_string(r.block) + "_";
        state.counters[k + "jitter_us_p99"] = r.jitter.p99;
        state.counters[k + "latency_ms"] = latencyMs;
        state.counters[k + "latency_target_ms"] = 2 * blockMs + 1.0;
    }
    std::printf("timer  480 fr    %8zu %10.0f us %10.0f us %10.0f us\n", timer.passes, timer.p50, timer.p99,
                timer.max);
    state.counters["timer_jitter_us_p99"] = timer.p99;
    std::printf("stall at 128 fr: longest silence on a WASAPI output %.1f ms (two whole waits for a switch "
                "before the timer paces: 2 x 103 = 206 ms)\n",
                stallGapMs);
    state.counters["stall_gap_ms"] = stallGapMs;
}
BENCHMARK(BM_AsioClockJitterAndLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
