#include "engine/devices/drained_channel_input.h"

#include <algorithm>
#include <cstring>

#include "platform/win/clock.h"

namespace {
// Longer than this since the newest frame was captured, the device has
// stalled: the starve handling takes over and the servo is not told of the gap.
constexpr double kMostSinceCaptureFrames = 4800.0;

// Input frames from one past the newest frame the interpolator took back to
// its newest output: one, plus the two history frames ahead of the output,
// less the phase at which that output was made. The phase the last call left
// belongs to the output after it, one step on.
double splineLagFrames(const DriftInterpolator& interpolator, double step) {
    if (!interpolator.primed) return 0.0;
    return std::clamp(3.0 - (interpolator.phase - step), 1.0, 3.0);
}
}  // namespace

void DrainedChannelInput::open(uint32_t channelCount, uint32_t ringFrameCount, uint32_t periodFrames,
                               PendingBuffer* target) {
    channels = std::clamp<uint32_t>(channelCount, 1, 2);
    ringFrames = ringFrameCount;
    setpointPeriodFrames = periodFrames;
    out = target ? target : &pending;
    capsBacklog = target == nullptr;
    if (capsBacklog) pending.open(channels, pendingCapacityFor(maxResampledFrames(ringFrames)));
    out->clear();
    driftInput.assign(static_cast<size_t>(ringFrames) * 2, 0.0f);
    driftOutput.assign(static_cast<size_t>(maxResampledFrames(ringFrames)) * 2, 0.0f);
    resetDriftInterpolator(interpolator);
    heldInputFrames = 0;
    servo.reset();
    driftRatio = 1.0;
    starveFrames = 0;
    stampKnown = false;
}

uint32_t DrainedChannelInput::stage(SampleRing& ring) {
    float* to = driftInput.data() + 2 * static_cast<size_t>(heldInputFrames);
    const uint64_t got = ring.read(to, static_cast<uint64_t>(ringFrames - heldInputFrames) * channels);
    const auto frames = static_cast<uint32_t>(got / channels);
    if (channels == 1) {
        // Spread the mono samples to both sides, from the end so nothing is overwritten before it is read.
        for (uint32_t i = frames; i-- > 0;) {
            to[2 * i + 1] = to[i];
            to[2 * i] = to[i];
        }
    }
    return frames;
}

uint32_t DrainedChannelInput::pull(SampleRing& ring, uint32_t passFrames, uint32_t deviceBlock, int64_t furthestRead) {
    const uint32_t staged = stage(ring);
    if (stampKnown) noteStagedCaptureTime(ring);
    return resample(staged, passFrames, deviceBlock, furthestRead);
}

void DrainedChannelInput::noteStagedCaptureTime(const SampleRing& ring) {
    // Frames between the stamped packet's end and the newest staged frame:
    // negative when the stamp is newer than what was staged.
    const double beyondStamp =
        (double(ring.readSamples()) - double(stamp.endRingSamples)) / double(std::max<uint32_t>(channels, 1));
    const double capturedQpc = double(stamp.endQpc) + beyondStamp * double(kQpcFrequency) / 48000.0;
    sincePacketFrames =
        std::clamp((double(stampNowQpc) - capturedQpc) * 48000.0 / double(kQpcFrequency), 0.0, kMostSinceCaptureFrames);
    // The stamp's time is one past the newest staged frame, and the spline's
    // newest output lies behind the newest frame it took: the latency the
    // servo holds and the age the reports count are those of the audio that
    // was appended, so both counts are part of it.
    if (sincePacketFrames > 0.0) sincePacketFrames += splineLagFrames(interpolator, driftRatio);
}

uint32_t DrainedChannelInput::pull(const InlineCapturePull& packets, uint32_t passFrames, uint32_t deviceBlock,
                                   int64_t furthestRead) {
    return resample(packets.stage(driftInput.data() + 2 * static_cast<size_t>(heldInputFrames),
                                  ringFrames - heldInputFrames),
                    passFrames, deviceBlock, furthestRead);
}

uint32_t DrainedChannelInput::resample(uint32_t staged, uint32_t passFrames, uint32_t deviceBlock,
                                       int64_t furthestRead) {
    if (staged == 0) {
        starveFrames += std::max<uint32_t>(passFrames, 1);
        if (starveFrames > kStarveResetFrames) {
            ++starveResets;
            servo.ppm = servo.backlogError = 0.0f;
            resetDriftInterpolator(interpolator);
            heldInputFrames = 0;
            starveFrames = 0;
        }
        return 0;
    }
    starveFrames = 0;
    const bool hasReader = furthestRead >= 0;
    double unread = static_cast<double>(backlogFrames()) - static_cast<double>(hasReader ? furthestRead : 0);
    if (sincePacketFrames >= 0.0) {
        // What this pull brings in beyond a pass, and the time since it was
        // captured: the sum moves only with the device's rate, not with how
        // its packets fall between the passes.
        unread += double(staged) / std::max(driftRatio, 0.5) - double(std::max<uint32_t>(passFrames, 1)) +
                  sincePacketFrames;
    }
    const uint32_t total = heldInputFrames + staged;
    if (interpolator.primed || total >= 3) {
        driftRatio = servo.update(unread, staged, setpointPeriodFrames, deviceBlock, hasReader, catchingUp);
    }
    uint32_t produced = 0;
    const uint32_t used = driftInterpolate(interpolator, driftInput.data(), int32_t(total), driftOutput.data(),
                                           int32_t(maxResampledFrames(total)), driftRatio, produced);
    // What the interpolator did not reach waits at the front for the next pull.
    heldInputFrames = total - used;
    std::memmove(driftInput.data(), driftInput.data() + 2 * static_cast<size_t>(used),
                 sizeof(float) * 2 * static_cast<size_t>(heldInputFrames));
    if (channels == 1) {
        // Back to mono: the left of each frame, in place (frame i is read before it can be overwritten).
        for (uint32_t i = 0; i < produced; ++i) driftOutput[i] = driftOutput[2 * i];
    }
    out->append(driftOutput.data(), produced);
    if (capsBacklog && backlogFrames() > kMaxBacklogFrames) {
        const uint32_t excess = backlogFrames() - kMaxBacklogFrames;
        overflowFrames += excess;
        consume(excess);
    }
    return produced;
}

void DrainedChannelInput::consume(uint32_t frames) { out->consume(frames); }

void DrainedChannelInput::unprime() {
    resetDriftInterpolator(interpolator);
    heldInputFrames = 0;
    servo.smoothingSeeded = false;
    starveFrames = 0;
}
