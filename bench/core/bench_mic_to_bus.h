#pragma once
// Mouth-to-bus measurement on the default simulated machine, for the latency
// benchmarks: the USB mic plays a WAV into channel 0, which is routed to bus 0
// and the speakers. The mic's emission (a second capture of it), the bus lane
// and the speakers' loopback are recorded with the performance-counter time
// of every sample. The process runs on the manual counter, so every device
// period and pass happens on time; a benchmark may pace the ticks to the wall
// clock when something beside the engine (a conversion worker) runs in it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/meters/published_state.h"
#include "platform/sim/machine_control.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/test_clock.h"
#include "platform/sim/virtual_driver.h"
#include "platform/sim/wav_file.h"
#include "platform/win/audio_client.h"
#include "platform/win/clock.h"
#include "platform/win/com.h"
#include "platform/win/mmdevice.h"
#include "tests/support/impulse_timing.h"

namespace mic_to_bus {

using impulse_timing::kBus0;
using impulse_timing::kRate;
using impulse_timing::kSpeakers;
using impulse_timing::kUsbMic;
constexpr int64_t kTickQpc = kQpcFrequency / 100;

using impulse_timing::CaptureTap;
using impulse_timing::impulseTimes;
using impulse_timing::meanDelayMs;
using impulse_timing::Timed;
using impulse_timing::writeMicWav;

// Bus 0 as the driver's lane holds it, each frame at its due time.
class LaneTap {
public:
    void begin() {
        position = kLaneWritePosition;
        uint32_t got = 0;
        readDriverLane(LaneKind::Bus, 0, position, nullptr, 0, got);
        originQpc = qpcNow();
        originAt = driverLanePositionAt(originQpc);
        laneOrigin = position;
        recorded = {};
    }
    void take() {
        uint32_t got = 0;
        while (readDriverLane(LaneKind::Bus, 0, position, chunk.data(), 4800, got) && got > 0)
            for (uint32_t k = 0; k < got; ++k) {
                const double frame =
                    double(int64_t(laneOrigin - originAt)) / kLaneFrameBytes + double(recorded.left.size());
                recorded.left.push_back(chunk[2 * k]);
                recorded.qpc.push_back(double(originQpc) + frame * 1e7 / kRate);
            }
    }
    Timed recorded;

private:
    uint64_t position = 0, originAt = 0, laneOrigin = 0;
    int64_t originQpc = 0;
    std::vector<float> chunk = std::vector<float>(2 * 4800);
};

// The delay in ms (0 to maxMs) at which `arrived` best matches `sent`, both
// laid on one sample grid by their counter times: first on 1 ms energy
// envelopes, then refined on the waveforms within 2 ms of that. The refinement
// expects the waveform to survive the path (an echo-like voice does). -1 when
// the recordings do not overlap.
inline double crossCorrelatedDelayMs(const Timed& sent, const Timed& arrived, double maxMs) {
    if (sent.left.empty() || arrived.left.empty()) return -1.0;
    const double origin = sent.qpc.front();
    auto grid = [&](const Timed& t) {
        std::vector<float> g;
        for (size_t i = 0; i < t.left.size(); ++i) {
            const double at = std::round((t.qpc[i] - origin) * kRate / 1e7);
            if (at < 0.0 || at > 1e9) continue;
            if (size_t(at) >= g.size()) g.resize(size_t(at) + 1, 0.0f);
            g[size_t(at)] = t.left[i];
        }
        return g;
    };
    const std::vector<float> x = grid(sent), y = grid(arrived);
    constexpr size_t kBin = 48;
    auto envelope = [](const std::vector<float>& s) {
        std::vector<double> e(s.size() / kBin, 0.0);
        for (size_t i = 0; i < e.size() * kBin; ++i) e[i / kBin] += double(s[i]) * double(s[i]);
        double mean = 0.0;
        for (double v : e) mean += v;
        mean = e.empty() ? 0.0 : mean / double(e.size());
        for (double& v : e) v -= mean;
        return e;
    };
    const std::vector<double> ex = envelope(x), ey = envelope(y);
    const int maxLag = int(maxMs);
    int coarse = -1;
    double best = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (size_t i = 0; i + size_t(lag) < ey.size() && i < ex.size(); ++i) {
            xy += ex[i] * ey[i + size_t(lag)];
            xx += ex[i] * ex[i];
            yy += ey[i + size_t(lag)] * ey[i + size_t(lag)];
        }
        const double score = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : -1.0;
        if (score > best) {
            best = score;
            coarse = lag;
        }
    }
    if (coarse < 0) return -1.0;
    const long from = std::max(0L, long(coarse) * long(kBin) - 2 * long(kBin));
    const long to = long(coarse) * long(kBin) + 2 * long(kBin);
    long fine = from;
    best = -1e300;
    for (long lag = from; lag <= to; ++lag) {
        double xy = 0.0;
        for (size_t i = 0; i + size_t(lag) < y.size() && i < x.size(); ++i) xy += double(x[i]) * y[i + size_t(lag)];
        if (xy > best) {
            best = xy;
            fine = lag;
        }
    }
    return double(fine) * 1000.0 / kRate;
}

// The part of a recording from counter time `from` up to `to`.
inline Timed slice(const Timed& t, double from, double to) {
    Timed part;
    for (size_t i = 0; i < t.left.size(); ++i)
        if (t.qpc[i] >= from && t.qpc[i] < to) {
            part.left.push_back(t.left[i]);
            part.qpc.push_back(t.qpc[i]);
        }
    return part;
}

// The engine on the default machine with channel 0 on the USB mic, routed to
// bus 0 and the speakers; construction returns once both streams run.
class Rig {
public:
    explicit Rig(const std::string& micWav) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        setEndpointSource(kUsbMic, SourceSpec{"wav", 0.0, 0.0, micWav});
        TestClock::install();
        engine = std::make_unique<AudioEngine>(std::vector<AsioDriverInfo>{}, std::vector<DeviceInfo>{},
                                               std::vector<DeviceInfo>{});
        impulse_timing::startMicToBusAndSpeakers(*engine, tick);
        mic.open(kUsbMic, false);
        speakers.open(kSpeakers, true);
    }
    ~Rig() {
        engine->handOver.mixRunning.store(0);
        for (int i = 0; i < 2000 && !engine->handOver.mixExited.load(); ++i) {
            tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        engine->joinWorkers();
        engine.reset();
        SimMachine::forgetCurrent();
        TestClock::uninstall();
        CoUninitialize();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // One 10 ms period.
    static void tick() { TestClock::advance(kTickQpc); }
    // `ticks` periods, one per 10 ms of wall time, while `each` runs after every one.
    void runPaced(int ticks, const std::function<void()>& each = {}) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < ticks; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            tick();
            if (each) each();
        }
    }
    // Drops what the taps hold and starts the lane from now, with room for
    // `seconds` of audio: a recording that grows by reallocation copies and
    // faults in tens of megabytes on the thread that paces the ticks, holding
    // the simulated clock for hundreds of milliseconds while the conversion
    // worker runs on in wall time.
    void beginRecording(double seconds = 0.0) {
        mic.take();
        speakers.take();
        mic.got = {};
        speakers.got = {};
        lane.begin();
        const size_t frames = size_t(seconds * kRate * 1.05);
        for (Timed* t : {&mic.got, &speakers.got, &lane.recorded}) {
            t->left.reserve(frames);
            t->qpc.reserve(frames);
        }
    }
    // Collects what the taps and the lane received since the last call.
    void collect() {
        mic.take();
        speakers.take();
        lane.take();
    }
    MixStatus status() {
        std::lock_guard<std::mutex> lock(engine->published.statusMutex);
        return engine->published.mixStatus;
    }

    std::unique_ptr<AudioEngine> engine;
    CaptureTap mic, speakers;
    LaneTap lane;
};

}  // namespace mic_to_bus
