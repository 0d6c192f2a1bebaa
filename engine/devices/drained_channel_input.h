#pragma once
// The mix thread's side of a drift-resampled capture: each pass it stages
// what the drain thread's ring holds (or, for a polled loopback, the packets
// the capture client has waiting), stretches it with the drift servo's ratio
// and appends it to the channel's backlog, which the routes read and the end
// of the pass trims. Everything is sized at open; the pass never allocates.
#include <cstdint>
#include <vector>

#include "engine/devices/capture_clock_stats.h"
#include "engine/devices/capture_drift_servo.h"
#include "engine/devices/inline_capture_pull.h"
#include "engine/devices/pending_buffer.h"
#include "engine/devices/drift_interpolator.h"
#include "engine/dsp/primitives/stereo_drift_resampler.h"
#include "engine/devices/sample_ring.h"

class DrainedChannelInput {
public:
    static constexpr uint32_t kStarveResetFrames = 11520;  // 240 ms without input

    // ringFrames: the most frames one pass stages (n: the ring's capacity in
    // frames, or a loopback's staging); the pull capacity is
    // maxResampledFrames(n) output frames per pass. target: the backlog to
    // append to (a stream record's, sized by its owner); null keeps and sizes
    // the input's own `backlog`, which it then also caps at kMaxBacklogFrames.
    void open(uint32_t channels, uint32_t ringFrames, uint32_t setpointPeriodFrames,
              PendingBuffer* target = nullptr);

    // furthestRead: the largest read position of the live routes reading the
    // channel, or -1 when none does. Returns the frames appended.
    uint32_t pull(SampleRing& ring, uint32_t passFrames, uint32_t deviceBlock, int64_t furthestRead);
    // The same from a capture client read by the mix thread: the waiting
    // packets are staged while they fit; one that does not waits for the next pass.
    uint32_t pull(const InlineCapturePull& packets, uint32_t passFrames, uint32_t deviceBlock, int64_t furthestRead);
    // Drops frames from the front of the backlog.
    void consume(uint32_t frames);

    uint32_t backlogFrames() const { return out->frames(); }
    // Mix frames since the newest appended frame was captured, as of the
    // last pull: the time since the newest staged frame plus the staged
    // frames the interpolator still holds. Below 0 when not known.
    double newestAppendedAgeFrames() const {
        return sincePacketFrames < 0.0 ? -1.0 : sincePacketFrames + double(heldInputFrames) / std::max(driftRatio, 0.5);
    }
    // Forgets the resampler's history and the servo's smoothing (after a skip).
    void unprime();

    PendingBuffer pending;  // interleaved, channels samples per frame (when no target is bound)
    uint32_t channels = 2;
    uint32_t setpointPeriodFrames = 0;
    CaptureDriftServo servo;
    double driftRatio = 1.0;
    uint32_t starveFrames = 0;
    uint64_t starveResets = 0;
    uint64_t overflowFrames = 0;
    bool catchingUp = false;
    // Mix frames since the device captured the newest staged frame: the
    // servo holds the latency (backlog plus this), so the packet steps of a
    // device whose clock runs off the mix clock do not bend the pitch.
    double sincePacketFrames = -1.0;  // below 0: not known
    // A ring pull works the newest staged frame's capture time out from a
    // packet's capture time and its place in the ring, so two streams of one
    // device agree on it to the frame however their packets fall between
    // passes. Set by the caller before each ring pull.
    bool stampKnown = false;
    CaptureStamp stamp;
    int64_t stampNowQpc = 0;

private:
    uint32_t stage(SampleRing& ring);
    void noteStagedCaptureTime(const SampleRing& ring);
    uint32_t resample(uint32_t staged, uint32_t passFrames, uint32_t deviceBlock, int64_t furthestRead);

    DriftInterpolator interpolator;
    std::vector<float> driftInput;   // stereo staging, 2 samples per frame
    uint32_t heldInputFrames = 0;    // staged frames the interpolator has not used yet
    std::vector<float> driftOutput;  // stereo resampler output
    uint32_t ringFrames = 0;
    PendingBuffer* out = &pending;
    bool capsBacklog = true;
};
