// End-to-end latency on the default simulated machine with empty chains: an
// impulse train played by the USB mic reaches bus 0 and the speakers; each
// impulse's emission (a second capture of the mic), its place in the bus
// lane and its playing on the speakers (a loopback of them) are timed on the
// performance counter, beside what the engine reports for each output. The
// process runs on the manual counter, so every device period and pass happens
// on time and the figures are the engine's own, whatever the machine's load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/core/bench_sim_root.h"
#include "engine/core/audio_engine.h"
#include "engine/core/meters/published_state.h"
#include "platform/sim/driver_config.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/test_clock.h"
#include "platform/sim/virtual_driver.h"
#include "platform/sim/wav_file.h"
#include "platform/win/audio_client.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "platform/win/mmdevice.h"

namespace {

const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr uint32_t kBus0 = 6;
constexpr double kRate = 48000.0;
constexpr int64_t kTickQpc = kQpcFrequency / 100;
// An impulse every 200 ms: longer than any path, so each arrival is matched
// to its own emission.
constexpr size_t kSpacing = 9600;

// Left samples with the performance-counter time of each.
struct Timed {
    std::vector<float> left;
    std::vector<double> qpc;
};

class CaptureTap {
public:
    // loopback: the render endpoint's output; else the capture endpoint's input.
    bool open(const std::string& endpoint, bool loopback) {
        IMMDeviceEnumerator* enumerator = nullptr;
        if (CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&enumerator)) != S_OK)
            return false;
        IMMDevice* device = nullptr;
        const WideString id(endpoint.begin(), endpoint.end());
        const bool found = enumerator->GetDevice(id.c_str(), &device) == S_OK;
        enumerator->Release();
        if (!found) return false;
        const bool activated =
            device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)) == S_OK;
        device->Release();
        if (!activated) return false;
        WAVEFORMATEXTENSIBLE w{};
        w.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 22};
        w.Samples.wValidBitsPerSample = 32;
        w.dwChannelMask = 3;
        w.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        return client->Initialize(AUDCLNT_SHAREMODE_SHARED, loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0, 10000000,
                                  0, &w.Format, nullptr) == S_OK &&
               client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&capture)) == S_OK &&
               client->Start() == S_OK;
    }
    ~CaptureTap() {
        if (client) client->Stop();
        if (capture) capture->Release();
        if (client) client->Release();
    }
    void take() {
        UINT32 next = 0;
        while (capture->GetNextPacketSize(&next) == S_OK && next > 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            UINT64 position = 0, qpc = 0;
            if (capture->GetBuffer(&data, &frames, &flags, &position, &qpc) != S_OK) return;
            const float* samples = reinterpret_cast<const float*>(data);
            for (UINT32 k = 0; k < frames; ++k) {
                got.left.push_back((flags & AUDCLNT_BUFFERFLAGS_SILENT) ? 0.0f : samples[2 * k]);
                got.qpc.push_back(double(qpc) + double(k) * 1e7 / kRate);
            }
            capture->ReleaseBuffer(frames);
        }
    }
    Timed got;

private:
    IAudioClient* client = nullptr;
    IAudioCaptureClient* capture = nullptr;
};

// The counter times of the impulses in a recording: the centre of mass of
// each burst above a quarter of the peak, so the interpolator's spread of
// one impulse over neighbouring samples still lands between them.
std::vector<double> impulseTimes(const Timed& x) {
    std::vector<double> times;
    for (size_t i = 0; i < x.left.size();) {
        if (std::fabs(x.left[i]) < 0.1f) {
            ++i;
            continue;
        }
        double weight = 0.0, at = 0.0;
        const size_t end = std::min(x.left.size(), i + 16);
        for (size_t k = i > 4 ? i - 4 : 0; k < end; ++k) {
            const double v = std::fabs(double(x.left[k]));
            weight += v;
            at += v * x.qpc[k];
        }
        times.push_back(at / weight);
        i = end + 64;
    }
    return times;
}

// The mean delay from each emission to the first arrival after it, in ms.
double meanDelayMs(const std::vector<double>& sent, const std::vector<double>& arrived) {
    double sum = 0.0;
    size_t n = 0;
    for (double s : sent) {
        const auto next = std::lower_bound(arrived.begin(), arrived.end(), s);
        if (next == arrived.end() || *next - s > double(kSpacing) * 1e7 / kRate) continue;
        sum += (*next - s) / 1e4;
        ++n;
    }
    return n ? sum / double(n) : -1.0;
}

struct LatencyRun {
    double micToSpeakers = 0, micToLane = 0, presentationMs = 0;
    float reportedSpeakers = 0, reportedBus = 0, reportedBusDriver = 0;
    size_t impulses = 0;
};

bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

LatencyRun measure(const std::string& root) {
    LatencyRun run;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        const std::string wav = root + "/impulses.wav";
        std::vector<float> train(2 * 48000, 0.0f);
        for (size_t i = 0; i < 48000; i += kSpacing) train[2 * i] = train[2 * i + 1] = 0.5f;
        WavWriter writer;
        writer.open(wav, 48000, 2);
        writer.write(train.data(), 48000);
        writer.close();
        setEndpointSource(kUsbMic, SourceSpec{"wav", 0.0, 0.0, wav});
    }
    run.presentationMs = double(loadDriverState().presentationDelayMs);
    TestClock::install();
    {
        auto engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                                    std::vector<DeviceInfo>{});
        engine->start(true);
        engine->bindBusSource(0, kUsbMic, false, -1, 0);
        engine->setOutputDevice(0, kSpeakers);
        engine->setRoute(0, kBus0, true);
        engine->setRoute(0, 0, true);
        auto tick = [] { TestClock::advance(kTickQpc); };
        for (int i = 0; i < 1000 && !(engine->handOver.streams.inputs[0].active.load() &&
                                      engine->handOver.streams.outputs[0].active.load());
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            tick();
        }
        CaptureTap mic, speakers;
        mic.open(kUsbMic, false);
        speakers.open(kSpeakers, true);
        for (int i = 0; i < 200; ++i) tick();  // two seconds to settle
        mic.take();
        speakers.take();
        mic.got = {};
        speakers.got = {};

        Timed lane;
        uint64_t position = kLaneWritePosition;
        uint32_t got = 0;
        readDriverLane(LaneKind::Bus, 0, position, nullptr, 0, got);
        const int64_t originQpc = qpcNow();
        const uint64_t originAt = driverLanePositionAt(originQpc);
        const uint64_t laneOrigin = position;
        std::vector<float> chunk(2 * 4800);
        for (int i = 0; i < 500; ++i) {
            tick();
            mic.take();
            speakers.take();
            while (readDriverLane(LaneKind::Bus, 0, position, chunk.data(), 4800, got) && got > 0)
                for (uint32_t k = 0; k < got; ++k) {
                    const double frame =
                        double(int64_t(laneOrigin - originAt)) / kLaneFrameBytes + double(lane.left.size());
                    lane.left.push_back(chunk[2 * k]);
                    lane.qpc.push_back(double(originQpc) + frame * 1e7 / kRate);
                }
        }
        {
            std::lock_guard<std::mutex> lock(engine->published.statusMutex);
            const MixStatus& s = engine->published.mixStatus;
            run.reportedSpeakers = s.hwLatencyMs;
            run.reportedBus = s.busLatencyMs;
            run.reportedBusDriver = s.busDriverLatencyMs;
        }
        engine->handOver.mixRunning.store(0);
        do tick();
        while (!waitUntil([&] { return engine->handOver.mixExited.load(); }));
        engine->joinWorkers();
        engine.reset();

        const std::vector<double> sent = impulseTimes(mic.got);
        run.impulses = sent.size();
        run.micToSpeakers = meanDelayMs(sent, impulseTimes(speakers.got));
        run.micToLane = meanDelayMs(sent, impulseTimes(lane));
    }
    SimMachine::forgetCurrent();
    TestClock::uninstall();
    CoUninitialize();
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
