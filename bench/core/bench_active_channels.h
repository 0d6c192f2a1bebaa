#pragma once
// Live inputs on every channel for benchmarks of the real mix pass. Each
// channel gets a stereo stream record built the way the device side builds
// one for a drained capture (a ring a drain thread would fill, drift-resampled
// into pending, pending reserved up front), handed over through the stream
// hand-over slots so that the pass's own adoption makes it the channel's
// active input. The benchmark stands in for the drain threads: feed() writes
// one packet of tone into every ring, outside the timed pass.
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

class BenchActiveChannels {
public:
    static constexpr uint32_t kChannels = AudioEngine::kChannels;

    // periodFrames: the simulated capture's device period.
    explicit BenchActiveChannels(AudioEngine& engine, uint32_t periodFrames = 480) : engine_(engine) {
        const uint32_t ringFrames = planRing(kPlanDrainedCapture, periodFrames, 0, 480).ringFrames;
        scratch_.resize(size_t(2) * ringFrames);
        uint32_t offered = 0;
        for (uint32_t c = 0; c < kChannels; ++c) {
            auto s = std::make_unique<StreamState>();
            s->name = "bench-capture-" + std::to_string(c);
            s->channels = 2;
            s->setpointPeriodFrames = periodFrames;
            s->pending.reserve(size_t(2) * 144000);
            s->pendingAux.reserve(s->pending.capacity());
            s->drain = std::make_unique<CaptureDrain>(nullptr, nullptr, 2, periodFrames, ringFrames, false);
            const uint32_t n = uint32_t(s->drain->ring.capacity() / 2);
            s->drift.open(2, n, periodFrames, &s->pending);
            s->driftActive = true;
            s->inputKind = kInputDrainedCapture;
            auto& slot = engine_.handOver.inputs[c];
            slot.pendingPullCapacity.store(n + n / 16 + 16, std::memory_order_relaxed);
            slot.pending.store(s.get(), std::memory_order_release);
            offered |= 1u << c;
            streams_[c] = std::move(s);
        }
        engine_.handOver.newInputs.fetch_or(offered, std::memory_order_acq_rel);
    }
    ~BenchActiveChannels() { detach(); }
    BenchActiveChannels(const BenchActiveChannels&) = delete;
    BenchActiveChannels& operator=(const BenchActiveChannels&) = delete;

    // One capture packet of `frames` stereo frames into every channel's ring,
    // a different tone per channel, continuous across calls.
    void feed(uint32_t frames) {
        while (frames > 0) {
            const uint32_t n = std::min<uint32_t>(frames, uint32_t(scratch_.size() / 2));
            for (uint32_t c = 0; c < kChannels; ++c) {
                const double step = 2.0 * 3.14159265358979323846 * (220.0 + 55.0 * c) / 48000.0;
                for (uint32_t i = 0; i < n; ++i) {
                    const float v = 0.1f * float(std::sin(step * double(fed_ + i)));
                    scratch_[2 * i] = v;
                    scratch_[2 * i + 1] = -v;
                }
                streams_[c]->drain->ring.write(scratch_.data(), uint64_t(n) * 2, 2);
            }
            fed_ += n;
            frames -= n;
        }
    }

    // Every channel's input adopted by the mix thread and active.
    bool allActive() const {
        for (uint32_t c = 0; c < kChannels; ++c)
            if (engine_.channelInputs[c].stream != streams_[c].get() || !engine_.channelInputs[c].active) return false;
        return true;
    }
    // Frames the last pass appended (and so processed) over all channels.
    uint64_t framesLastPass() const {
        uint64_t sum = 0;
        for (const auto& in : engine_.channelInputs) sum += in.appendedFrames;
        return sum;
    }

    // Takes the records back from the engine; they are ours, not the device side's.
    void detach() {
        for (uint32_t c = 0; c < kChannels; ++c) {
            StreamState* s = streams_[c].get();
            if (!s) continue;
            auto& slot = engine_.handOver.inputs[c];
            StreamState* expected = s;
            slot.pending.compare_exchange_strong(expected, nullptr);
            if (engine_.channelInputs[c].stream == s) {
                engine_.channelInputs[c] = {};
                slot.active.store(false, std::memory_order_release);
                engine_.handOver.inputKind[c].store(kInputNone, std::memory_order_relaxed);
            }
        }
        engine_.handOver.newInputs.fetch_and(~((1u << kChannels) - 1), std::memory_order_acq_rel);
    }

private:
    AudioEngine& engine_;
    std::array<std::unique_ptr<StreamState>, kChannels> streams_;
    std::vector<float> scratch_;
    uint64_t fed_ = 0;
};
