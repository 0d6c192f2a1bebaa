#include "engine/devices/drained_channel_input.h"

#include <algorithm>

void DrainedChannelInput::open(uint32_t channelCount, uint32_t ringFrameCount, uint32_t periodFrames,
                               std::vector<float>* target) {
    channels = std::clamp<uint32_t>(channelCount, 1, 2);
    ringFrames = ringFrameCount;
    setpointPeriodFrames = periodFrames;
    out = target ? target : &pending;
    capsPending = target == nullptr;
    out->clear();
    out->reserve(static_cast<size_t>(channels) * 144000);
    driftInput.assign(static_cast<size_t>(ringFrames) * 2, 0.0f);
    driftOutput.assign(static_cast<size_t>(ringFrames + ringFrames / 16 + 16) * 2, 0.0f);
    resampler.reserve(ringFrames);
    servo.reset();
    driftRatio = 1.0;
    starveFrames = 0;
}

uint32_t DrainedChannelInput::stage(SampleRing& ring) {
    const uint64_t got = ring.read(driftInput.data(), static_cast<uint64_t>(ringFrames) * channels);
    const auto frames = static_cast<uint32_t>(got / channels);
    if (channels == 1) {
        // Spread the mono samples to both sides, from the end so nothing is overwritten before it is read.
        for (uint32_t i = frames; i-- > 0;) {
            driftInput[2 * i + 1] = driftInput[i];
            driftInput[2 * i] = driftInput[i];
        }
    }
    return frames;
}

uint32_t DrainedChannelInput::pull(SampleRing& ring, uint32_t passFrames, uint32_t deviceBlock, int64_t furthestRead) {
    const uint32_t staged = stage(ring);
    if (staged == 0) {
        starveFrames += std::max<uint32_t>(passFrames, 1);
        if (starveFrames > kStarveResetFrames) {
            ++starveResets;
            servo.ppm = servo.backlogError = 0.0f;
            resampler.reset();
            starveFrames = 0;
        }
        return 0;
    }
    starveFrames = 0;
    const bool hasReader = furthestRead >= 0;
    const double backlog = static_cast<double>(pendingFrames()) - static_cast<double>(hasReader ? furthestRead : 0);
    if (resampler.primed() || resampler.heldFrames() + staged >= 3) {
        driftRatio = servo.update(backlog, staged, setpointPeriodFrames, deviceBlock, hasReader, catchingUp);
    }
    const uint32_t maxOut = staged + staged / 16 + 16;
    const uint32_t produced = resampler.process(driftInput.data(), staged, driftRatio, driftOutput.data(), maxOut);
    std::vector<float>& pending = *out;
    const size_t old = pending.size();
    pending.resize(old + static_cast<size_t>(produced) * channels);
    float* dst = pending.data() + old;
    if (channels == 2) {
        std::copy_n(driftOutput.data(), static_cast<size_t>(produced) * 2, dst);
    } else {
        for (uint32_t i = 0; i < produced; ++i) dst[i] = driftOutput[2 * i];
    }
    if (capsPending && pendingFrames() > kMaxPendingFrames) {
        const uint32_t excess = pendingFrames() - kMaxPendingFrames;
        overflowFrames += excess;
        consume(excess);
    }
    return produced;
}

void DrainedChannelInput::consume(uint32_t frames) {
    std::vector<float>& pending = *out;
    const size_t samples = std::min(pending.size(), static_cast<size_t>(frames) * channels);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(samples));
}

void DrainedChannelInput::unprime() {
    resampler.reset();
    servo.smoothingSeeded = false;
    starveFrames = 0;
}
