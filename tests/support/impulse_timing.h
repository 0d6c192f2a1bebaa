#pragma once
// Timing impulses from mouth to speaker on the simulated machine: the engine
// with the USB mic routed to bus 0 and the speakers, recordings of an
// endpoint with the performance-counter time of every sample, a WAV for the
// mic to play, and the arrival of each impulse matched to its emission.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"

#include "platform/sim/wav_file.h"
#include "platform/win/audio_client.h"
#include "platform/win/com.h"
#include "platform/win/mmdevice.h"

namespace impulse_timing {

inline const std::string kUsbMic = "{0.0.1.00000000}.{8d2f6a31-5c47-4e0b-9a1d-3b7e2c9f4a10}";
inline const std::string kSpeakers = "{0.0.0.00000000}.{2b7c5e19-8f3a-4d61-a0e4-9c6d1b3f7a52}";
constexpr uint32_t kBus0 = 6;
constexpr double kRate = 48000.0;

// Starts the engine with channel 0 on the USB mic, routed to bus 0 and the
// speakers, and runs `tick` (one step of the manual counter) until its device
// thread, which works in real time, has opened both streams: within a minute
// of real time, however many ticks a slowed-down thread lets by.
inline bool startMicToBusAndSpeakers(AudioEngine& engine, const std::function<void()>& tick) {
    engine.start(true);
    if (engine.bindBusSource(0, kUsbMic, false, -1, 0) != 0) return false;
    engine.setOutputDevice(0, kSpeakers);
    engine.setRoute(0, kBus0, true);
    engine.setRoute(0, 0, true);
    auto active = [&] {
        return engine.handOver.streams.inputs[0].active.load() && engine.handOver.streams.outputs[0].active.load();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!active() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tick();
    }
    return active();
}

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
        while (capture && capture->GetNextPacketSize(&next) == S_OK && next > 0) {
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

// A stereo WAV of `mono` in both channels, for the mic to play (looped).
inline void writeMicWav(const std::string& path, const std::vector<float>& mono) {
    std::vector<float> stereo(2 * mono.size());
    for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    WavWriter writer;
    writer.open(path, 48000, 2);
    writer.write(stereo.data(), uint32_t(mono.size()));
    writer.close();
}

// The counter times of the impulses in a recording: the centre of mass of
// each burst above `threshold`, so the interpolator's spread of one impulse
// over neighbouring samples still lands between them.
inline std::vector<double> impulseTimes(const Timed& x, float threshold = 0.1f) {
    std::vector<double> times;
    for (size_t i = 0; i < x.left.size();) {
        if (std::fabs(x.left[i]) < threshold) {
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

// The mean delay in ms from each emission to the first arrival after it
// within `windowMs`; -1 when none arrived.
inline double meanDelayMs(const std::vector<double>& sent, const std::vector<double>& arrived, double windowMs) {
    double sum = 0.0;
    size_t n = 0;
    for (double s : sent) {
        const auto next = std::lower_bound(arrived.begin(), arrived.end(), s);
        if (next == arrived.end() || *next - s > windowMs * 1e4) continue;
        sum += (*next - s) / 1e4;
        ++n;
    }
    return n ? sum / double(n) : -1.0;
}

}  // namespace impulse_timing
