/*
 * Feeds one WASAPI stream from the mix: the padding query yields the device's fill, the fit step
 * resamples the pass by a ratio steered from that fill, and the submit step writes the result. The
 * steps must run in that order, because the fit needs the padding and leaves its frames in the
 * record's work buffer for the submit. Between passes the record keeps the ratio, the frames that
 * did not fit and the time of the last write.
 */
#include "engine/core/outputs/render_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/outputs/output_smoothing.h"
#include "engine/devices/wasapi_render.h"
#include "platform/win/clock.h"

namespace {

// At 48 kHz this is at most 144 frames gained or given up per second.
constexpr double kMaxDrift = 0.003;

// Other failures leave no mark here; the callers count them.
void noteFailure(RenderOutputRecord& record, HRESULT hr) noexcept {
    if (hr == AUDCLNT_E_DEVICE_INVALIDATED) record.deviceInvalidated.store(true, std::memory_order_release);
}

// The frames a device that ran dry played without data: the time since the
// last write at 48000 Hz beyond what stood queued once it was made.
double dryFrames(const RenderOutputRecord& r) noexcept {
    // If 20 ms have gone by since a write that left 480 frames queued, 960 - 480 = 480 frames were
    // dry.
    const double elapsedUs = double(qpcNow() - r.lastWriteQpc) * 1e6 / double(kQpcFrequency);
    return elapsedUs * 48000.0 / 1e6 - double(r.queuedAfterLastWrite);
}

}  // namespace

void noteRenderDryFrames(OutputCounterBlock& counters, double dryFrames, uint32_t threshold) noexcept {
    // Zero, negative and NaN stop here, as the cast to an unsigned count below needs a positive
    // value.
    if (!(dryFrames > 0.0)) return;
    counters.add(kOutDeviceDryFrames, uint64_t(dryFrames));
    if (dryFrames >= double(threshold)) counters.add(kOutDeviceLongDryTicks, 1);
}

bool queryRenderPadding(RenderOutputRecord& r, OutputCounterBlock& c, uint32_t& padding) noexcept {
    c.add(kOutStripWrites, 1);
    UINT32 queued = 0;
    if (HRESULT hr = r.client->GetCurrentPadding(&queued); FAILED(hr)) {
        c.add(kOutPaddingFailSkips, 1);
        noteFailure(r, hr);
        return false;
    }
    padding = queued;
    // Before the first write there is no time to measure from, so an empty buffer is not yet a dry
    // one.
    if (r.wrote) {
        c.add(kOutDryChecks, 1);
        if (padding == 0) {
            c.add(kOutDeviceDryTicks, 1);
            noteRenderDryFrames(c, dryFrames(r), r.periodFrames);
        }
    }
    // The first reading is taken whole, so the average does not have to climb from its initial
    // value.
    r.smoothedPadding = r.paddingSeeded ? exponentialAverage(r.smoothedPadding, double(padding), kPaddingReadingWeight)
                                         : double(padding);
    r.paddingSeeded = true;
    return true;
}

uint32_t renderOutputPass(RenderOutputRecord& r, OutputCounterBlock& c, const float* mix, uint32_t passFrames,
                          float volume, float muteStart, float muteEnd, const PassRamp& ramp,
                          OutputStageStats& stats) noexcept {
    uint32_t padding = 0;
    if (!queryRenderPadding(r, c, padding)) return 0;
    const uint32_t fitted = fitRenderPass(r, c, mix, passFrames, padding, volume, muteStart, muteEnd, ramp, stats);
    return submitRenderPass(r, c, fitted, padding);
}

uint32_t fitRenderPass(RenderOutputRecord& r, OutputCounterBlock& c, const float* mix, uint32_t passFrames,
                       uint32_t padding, float volume, float muteStart, float muteEnd, const PassRamp& ramp,
                       OutputStageStats& stats) noexcept {
    // A pass longer than the buffers were sized for loses its excess, counted.
    if (passFrames > r.passCapacity) {
        c.add(kOutClampDrops, passFrames - r.passCapacity);
        passFrames = r.passCapacity;
    }
    // The test keeps the unsigned subtraction from wrapping when the padding exceeds the buffer
    // size.
    const uint32_t space = r.bufferFrames > padding ? r.bufferFrames - padding : 0;

    uint32_t written = 0;
    // Such a pass skips the interpolator. With bufferFrames at 0 the space is 0 too, so the whole
    // pass counts as dropped.
    if (r.bufferFrames == 0 || passFrames < 2) {
        c.add(kOutPassthroughWrites, 1);
        written = std::min(passFrames, space);
        c.add(kOutPassthroughDropFrames, passFrames - written);
        std::memcpy(r.work.data(), mix, sizeof(float) * 2 * written);
    } else {
        c.add(kOutClampWrites, 1);
        // Carried frames count as fill because they also wait to be played. A fill 96 frames above
        // target in a 1920-frame buffer gives 0.05 * 96 / 1920 = 0.0025, just inside the clamp.
        const double error = std::clamp(
            0.05 * ((r.smoothedPadding + r.queuedFrames) - r.targetFill) / double(std::max(r.bufferFrames, 1u)),
            -kMaxDrift, kMaxDrift);
        // Having the pass length in the exponent keeps the ratio's speed independent of pass size;
        // 480 frames cover about 9.5% of the remaining distance.
        r.ratio += (1.0 - std::exp(-double(passFrames) / 4800.0)) * ((1.0 + error) - r.ratio);
        r.ratio = std::clamp(r.ratio, 1.0 - kMaxDrift, 1.0 + kMaxDrift);
        // The step is input frames per output frame: a device queue above its
        // target must take more input per frame written, so the step follows
        // the ratio (its reciprocal would push the fill further away).
        r.auxRatio = r.ratio <= 1e-9 ? 1.0 : r.ratio;

        const uint32_t carried = r.queuedFrames;
        // The carried frames go in front of the new ones, which keeps the stream in order.
        std::memcpy(r.work.data(), r.scratch.data(), sizeof(float) * 2 * carried);
        // The capacity always covers the pass at any ratio the servo allows, so
        // the interpolator takes the whole pass.
        uint32_t produced = 0;
        driftInterpolate(r.interpolator, mix, int32_t(passFrames), r.work.data() + 2 * size_t(carried),
                         int32_t(maxResampledFrames(passFrames)), r.auxRatio, produced);
        const uint32_t total = carried + produced;
        written = std::min(total, space);
        const uint32_t remaining = total - written;
        const uint32_t capacity = uint32_t(r.scratch.size() / 2);
        // With 10 frames carried, 480 produced and space for 400, 90 stay for the next pass. Past
        // the carry's capacity the newest frames are the ones lost.
        r.queuedFrames = std::min(remaining, capacity);
        std::memcpy(r.scratch.data(), r.work.data() + 2 * size_t(written), sizeof(float) * 2 * r.queuedFrames);
        const uint32_t excess = remaining - r.queuedFrames;
        r.auxCount += excess;
        c.add(kOutClampDrops, excess);
        r.carryMax = std::max(r.carryMax, r.queuedFrames);
        c.sample(kOutCarryMax, r.queuedFrames);
    }
    // Gain comes after the carry was saved, so carried frames are stored raw and get volume and
    // mute just once, in the pass that writes them.
    applyOutputGainAndClip(r.work.data(), written, volume, muteStart, muteEnd, ramp, stats);
    return written;
}

uint32_t submitRenderPass(RenderOutputRecord& r, OutputCounterBlock& c, uint32_t written, uint32_t padding,
                          const RenderCue& cue) noexcept {
    // Mixed in after gain, clip and meter, so the output's own mute cannot silence the cue.
    if (cue.state) mixMuteCue(*cue.state, cue.output, r.work.data(), written, 2, 48000.0, cue.level);
    ++r.passes;
    if (written == 0) return 0;
    c.add(kOutGetBufferCalls, 1);
    if (HRESULT hr = writeRenderFrames(r.renderClient, r.work.data(), written, r.int16Samples != 0); FAILED(hr)) {
        c.add(kOutGetBufferDrops, 1);
        noteFailure(r, hr);
        return 0;
    }
    // These three feed the next pass's dry check, so they change only after a write that
    // succeeded.
    r.wrote = true;
    r.lastWriteQpc = qpcNow();
    r.queuedAfterLastWrite = padding + written;
    return written;
}
