#pragma once
// Live inputs on every channel for benchmarks of the real mix pass. Each
// channel gets a stereo stream record handed over through the stream
// hand-over slots, so that the pass's own adoption makes it the channel's
// active input. Two kinds of record:
//  - a drained capture, built the way the device side builds one: a ring a
//    drain thread would fill, drift-resampled into the backlog by the pass;
//  - a hand-fed record (no capture kind): the pass takes the frames the
//    benchmark appended to the backlog, as tests feed a channel.
// The benchmark stands in for the drain threads (or the capture): feed()
// delivers one packet of tone to every channel, outside the timed pass.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/devices/capture_drain.h"
#include "engine/devices/ring_plan.h"
#include "engine/devices/stream_state.h"

enum class BenchInputKind { DrainedCapture, HandFed };

class BenchActiveChannels {
public:
    static constexpr uint32_t kChannels = AudioEngine::kChannels;

    // periodFrames: the simulated capture's device period.
    explicit BenchActiveChannels(AudioEngine& engine, BenchInputKind kind = BenchInputKind::DrainedCapture,
                                 uint32_t periodFrames = 480)
        : engine_(engine), kind_(kind) {
        // One tenth of a second of tone per channel, a whole number of cycles,
        // so that the packets repeat it without a seam and cost no sine each.
        for (uint32_t c = 0; c < kChannels; ++c) {
            tones_[c].resize(size_t(2) * kToneFrames);
            const double step = 2.0 * 3.14159265358979323846 * (200.0 + 50.0 * c) / 48000.0;
            for (uint32_t i = 0; i < kToneFrames; ++i) {
                const float v = 0.1f * float(std::sin(step * double(i)));
                tones_[c][2 * i] = v;
                tones_[c][2 * i + 1] = -v;
            }
        }
        const uint32_t ringFrames = planRing(kPlanDrainedCapture, periodFrames, 0, 480).ringFrames;
        uint32_t offered = 0;
        for (uint32_t c = 0; c < kChannels; ++c) {
            auto s = std::make_unique<StreamState>();
            CaptureDeviceRecord& device = s->device;
            device.name = "bench-capture-" + std::to_string(c);
            device.channels = 2;
            device.setpointPeriodFrames = periodFrames;
            uint32_t pullCapacity = kHandFedPullFrames;
            if (kind_ == BenchInputKind::DrainedCapture) {
                device.drain = std::make_unique<CaptureDrain>(nullptr, nullptr, 2, periodFrames, ringFrames, false);
                const uint32_t n = uint32_t(device.drain->ring.capacity() / 2);
                pullCapacity = maxResampledFrames(n);
                s->mix.openPending(2, pullCapacity);
                s->mix.drift.open(2, n, periodFrames, &s->mix.pending);
                device.driftActive = true;
                device.inputKind = kInputDrainedCapture;
            } else {
                s->mix.openPending(2, pullCapacity);
            }
            s->mix.pacing = InputPacing::of(device);
            auto& slot = engine_.handOver.streams.inputs[c];
            slot.offeredPullCapacity.store(pullCapacity, std::memory_order_relaxed);
            slot.offered.store(s.get(), std::memory_order_release);
            offered |= 1u << c;
            streams_[c] = std::move(s);
        }
        engine_.handOver.streams.newInputs.fetch_or(offered, std::memory_order_acq_rel);
    }
    ~BenchActiveChannels() { detach(); }
    BenchActiveChannels(const BenchActiveChannels&) = delete;
    BenchActiveChannels& operator=(const BenchActiveChannels&) = delete;

    // One packet of `frames` stereo frames for every channel, a different
    // tone per channel, continuous across calls. A hand-fed channel takes it
    // in the next pass only once adopted.
    void feed(uint32_t frames) {
        for (uint32_t c = 0; c < kChannels; ++c) {
            StreamState& s = *streams_[c];
            const bool handFed = kind_ == BenchInputKind::HandFed;
            if (handFed && engine_.mix.channelInputs[c].stream != &s) continue;
            uint64_t at = fed_;
            for (uint32_t left = frames; left > 0;) {
                const uint32_t from = uint32_t(at % kToneFrames);
                const uint32_t n = std::min(left, kToneFrames - from);
                const float* packet = tones_[c].data() + size_t(2) * from;
                if (handFed) {
                    s.mix.pending.append(packet, n);
                    // The copy the hardware outputs hear grows with the backlog, as the pull keeps it.
                    if (s.mix.pendingAuxActive) s.mix.pendingAux.append(packet, n);
                } else {
                    s.device.drain->ring.write(packet, uint64_t(n) * 2, 2);
                }
                at += n;
                left -= n;
            }
            if (handFed) engine_.mix.channelInputs[c].appendedFrames = frames;
        }
        fed_ += frames;
    }

    // Every channel's input adopted by the mix thread and active.
    bool allActive() const {
        for (uint32_t c = 0; c < kChannels; ++c)
            if (engine_.mix.channelInputs[c].stream != streams_[c].get() || !engine_.mix.channelInputs[c].active) return false;
        return true;
    }
    // Frames the last pass appended (and so processed) over all channels.
    uint64_t framesLastPass() const {
        uint64_t sum = 0;
        for (const auto& in : engine_.mix.channelInputs) sum += in.appendedFrames;
        return sum;
    }

    // Takes the records back from the engine; they are ours, not the device side's.
    void detach() {
        for (uint32_t c = 0; c < kChannels; ++c) {
            StreamState* s = streams_[c].get();
            if (!s) continue;
            auto& slot = engine_.handOver.streams.inputs[c];
            StreamState* expected = s;
            slot.offered.compare_exchange_strong(expected, nullptr);
            if (engine_.mix.channelInputs[c].stream == s) {
                engine_.mix.channelInputs[c] = {};
                slot.active.store(false, std::memory_order_release);
                engine_.handOver.streams.inputKind[c].store(kInputNone, std::memory_order_relaxed);
            }
        }
        engine_.handOver.streams.newInputs.fetch_and(~((1u << kChannels) - 1), std::memory_order_acq_rel);
    }

private:
    static constexpr uint32_t kToneFrames = 4800;
    // A hand-fed channel takes what feed() gave it; a second is far more than
    // any benchmark feeds between passes.
    static constexpr uint32_t kHandFedPullFrames = 48000;

    AudioEngine& engine_;
    BenchInputKind kind_;
    std::array<std::unique_ptr<StreamState>, kChannels> streams_;
    std::array<std::vector<float>, kChannels> tones_;
    uint64_t fed_ = 0;
};
