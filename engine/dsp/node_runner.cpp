/*
 * Runs audio blocks in place through single nodes or whole chains. For a node with a dry ring,
 * runDspNode cuts the block into chunks, and runDspNodeChunk advances the lock state, stores the
 * input in the ring, runs process(), and then puts dry audio or a crossfade over the result where
 * needed. A node without a ring gets the whole block directly. Either way the output is scrubbed
 * last, so the next node in a chain starts from bounded samples. The ring position and LockSwitch
 * carry the state from one chunk to the next.
 */
#include "engine/dsp/node_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

int ringFrames(const DspNode& node) { return static_cast<int>(node.dryRing.size() / 2); }

// The ring frame `delay` frames before the chunk's first frame (0 <= delay <= R).
size_t ringIndex(const DspNode& node, int R, int delay) {
    // R is added before the modulo to keep the value from going negative. With R = 480 and ringPos
    // = 10, a delay of 100 gives 390, and a delay of 480 gives 10, the frame about to be
    // overwritten.
    return size_t((int64_t(node.ringPos) - delay + R) % R);
}

// alignedDry is always stereo, whatever the buffer's channel count; channels past the second keep
// what the buffer holds.
void copyAlignedDry(const DspNode& node, float* buffer, int frames, int channels) {
    const int used = std::min(channels, 2);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < used; ++c) buffer[size_t(i) * channels + c] = node.alignedDry[size_t(i) * 2 + c];
}

// Bit pattern of 1e6 with the sign cleared; adding kScrubBias sets bit 31
// exactly for patterns above it (larger numbers, infinities and NaNs).
constexpr uint32_t kMillionBits = 0x49742400u;
// The bias is 0x368BDBFF: the pattern of 1e6 itself sums to 0x7FFFFFFF and stays clear, while the
// next pattern up gives 0x80000000. The largest possible pattern does not wrap around.
constexpr uint32_t kScrubBias = 0x80000000u - kMillionBits - 1u;

inline uint32_t scrubFlag(const float* s) {
    uint32_t bits;
    std::memcpy(&bits, s, sizeof bits);
    return (bits & 0x7fffffffu) + kScrubBias;
}

}  // namespace

void runDspNode(DspNode& node, float* buffer, int frames, int channels, int sampleRate) {
    node.passedDry = 0;
    if (!buffer || frames < 1 || channels < 1) return;
    if (node.bypassed != node.bypassInForce) {
        node.bypassInForce = node.bypassed;
        ++node.bypassSwitches;
    }
    // A held node belongs to another thread, which may be preparing it and
    // setting refused meanwhile: its blocks pass dry, counted as held.
    const bool refused = !node.held && node.refused != 0;
    // Counted once per block, before it is cut into chunks.
    if (refused) ++node.refusedBlocks;

    if (!node.dryRing.empty()) {
        int chunk = DspNode::kDefaultMaxBlockFrames;
        // The block limit is not asked of a held or refused node. A limit of 256 cuts 600 frames
        // into 256, 256 and 88.
        if (!node.held && !refused) {
            const int m = node.maxBlockFrames();
            if (m >= 1 && m <= DspNode::kDefaultMaxBlockFrames - 1) chunk = m;
        }
        for (int offset = 0; offset < frames; offset += chunk) {
            runDspNodeChunk(node, buffer + size_t(offset) * channels, std::min(frames - offset, chunk), channels,
                            sampleRate, refused);
        }
    } else if (!node.bypassed && !node.held && !refused && !node.lockSwitch.effectiveLock) {
        // The buffer already holds undelayed dry audio, so skipping process() is all that bypass
        // needs here. Clearing dryRequested first makes passedDry reflect this block alone.
        node.dryRequested = 0;
        node.process(buffer, frames, channels, sampleRate);
        node.passedDry = node.dryRequested;
    }
    sanitizeNodeOutput(node, buffer, frames * channels);
}

void runDspNodeChunk(DspNode& node, float* buffer, int frames, int channels, int sampleRate, bool refused) {
    LockSwitch& lock = node.lockSwitch;
    const int R = ringFrames(node);
    const int lat = node.latencySamples(sampleRate);
    advanceLockSwitch(lock, buffer, frames, channels, std::min(lat, R));

    // Bypass keeps the node's delay, while a lock removes it: at a latency of 480, bypassed audio
    // comes out 480 frames late and locked audio at once.
    const int effective = lock.effectiveLock ? 0 : lat;
    const int delay = std::min(effective, R);
    if (effective > R) ++node.shortDelayChunks;

    const bool forceDry = node.bypassed || node.held || refused || lock.effectiveLock;
    // The dry copy must be made before process() overwrites the buffer, so a class with
    // dryFallback gets one for each chunk it might ask in.
    const bool useDry = forceDry || node.dryFallback;
    const int used = std::min(channels, 2);
    // Frame positions in the ring walk forward with the chunk; reads of a
    // frame happen before its write, so a delay of R reads the frame written
    // R frames earlier.
    size_t writeFrame = node.ringPos;
    size_t dryFrame = ringIndex(node, R, delay > 0 ? delay : 0);
    size_t captureFrame = ringIndex(node, R, lock.captureDelay > 0 ? lock.captureDelay : 0);
    const size_t ringEnd = size_t(R);
    float* ring = node.dryRing.data();
    for (int i = 0; i < frames; ++i) {
        // Captures the same frames that crossfadeNodeOutput uses up after process(): with 700
        // remaining and a chunk of 256, it captures 256 and leaves 444.
        const bool capture = i < lock.crossfadeRemaining;
        for (int c = 0; c < used; ++c) {
            const float in = buffer[size_t(i) * channels + c];
            if (useDry) node.alignedDry[size_t(i) * 2 + c] = delay > 0 ? ring[dryFrame * 2 + c] : in;
            if (capture) {
                lock.crossfadeBuffer[size_t(lock.crossfadeChannels) * i + c] =
                    lock.captureDelay > 0 ? ring[captureFrame * 2 + c] : in;
            }
            // Writing inside the loop lets a chunk outlast the delay: at a delay of 100, frame 100
            // reads what frame 0 just stored. Held nodes store their input too, so the history has
            // no gap.
            ring[writeFrame * 2 + c] = in;
        }
        if (++writeFrame == ringEnd) writeFrame = 0;
        if (++dryFrame == ringEnd) dryFrame = 0;
        if (++captureFrame == ringEnd) captureFrame = 0;
    }
    node.ringPos = uint32_t((size_t(node.ringPos) + size_t(frames)) % size_t(R));
    node.dryRequested = 0;

    // Bypassed and locked nodes still run, so their state stays current for
    // the moment they return; only held and refused nodes stand still.
    if (!node.held && !refused) node.process(buffer, frames, channels, sampleRate);

    if (forceDry) {
        copyAlignedDry(node, buffer, frames, channels);
    } else if (node.dryRequested && node.dryFallback) {
        // Only a class that declared dryFallback has an aligned copy built for
        // this chunk; anything else asking for dry would get stale audio.
        node.passedDry = 1;
        copyAlignedDry(node, buffer, frames, channels);
    }
    crossfadeNodeOutput(lock, buffer, frames, channels);
}

void advanceLockSwitch(LockSwitch& state, const float* buffer, int frames, int channels, int latency) {
    state.started = 1;
    if (state.effectiveLock == state.requestedLock) return;
    // Without latency the two timings are equal, so there is no jump to hide.
    if (latency <= 0) {
        state.effectiveLock = state.requestedLock;
        state.quietFrames = state.waitFrames = 0;
        return;
    }
    float peak = 0.0f;
    const size_t count = size_t(frames) * size_t(channels);
    for (size_t k = 0; k < count; ++k) peak = std::max(peak, std::fabs(buffer[k]));
    const bool quiet = peak < LockSwitch::kQuietPeak;

    const int64_t needQuiet = int64_t(latency) + LockSwitch::kQuietMarginFrames;
    // quietFrames holds only earlier chunks, and this one must be quiet too. Requiring more than
    // the latency lets delayed audio fade out first; the wait limit forces the switch under
    // constant sound.
    if ((quiet && state.quietFrames >= needQuiet) || state.waitFrames >= LockSwitch::kMaxWaitFrames) {
        state.crossfadeRemaining = LockSwitch::kCrossfadeFrames;
        // Start the blend from the dry input with the timing in force before
        // the switch: undelayed when leaving the lock, delayed when entering.
        state.captureDelay = state.effectiveLock ? 0 : latency;
        state.effectiveLock = state.requestedLock;
        state.quietFrames = state.waitFrames = 0;
        return;
    }
    // Comparing with cap - frames saturates the counters before the addition can overflow.
    const int cap = LockSwitch::kMaxWaitFrames;
    state.quietFrames = quiet ? (state.quietFrames > cap - frames ? cap : state.quietFrames + frames) : 0;
    state.waitFrames = state.waitFrames > cap - frames ? cap : state.waitFrames + frames;
}

void crossfadeNodeOutput(LockSwitch& state, float* out, int frames, int channels) {
    const int used = std::min(channels, state.crossfadeChannels);
    for (int i = 0; i < frames && state.crossfadeRemaining >= 1; ++i) {
        // The weight starts at 1, all captured dry, and falls by one step per frame, so the blend
        // can span several chunks.
        const float w = float(state.crossfadeRemaining) / float(LockSwitch::kCrossfadeFrames);
        for (int c = 0; c < used; ++c) {
            float& sample = out[size_t(i) * channels + c];
            sample = w * state.crossfadeBuffer[size_t(state.crossfadeChannels) * i + c] + (1.0f - w) * sample;
        }
        --state.crossfadeRemaining;
    }
}

void sanitizeNodeOutput(DspNode& node, float* samples, int count) {
    if (!samples || count < 1) return;
    uint32_t any = 0;
    int k = 0;
    for (; k + 8 <= count; k += 8) {
        any |= scrubFlag(samples + k) | scrubFlag(samples + k + 1) | scrubFlag(samples + k + 2) |
               scrubFlag(samples + k + 3) | scrubFlag(samples + k + 4) | scrubFlag(samples + k + 5) |
               scrubFlag(samples + k + 6) | scrubFlag(samples + k + 7);
    }
    for (; k < count; ++k) any |= scrubFlag(samples + k);
    // The flags were merged with OR and only bit 31 counts, so a block without bad samples is read
    // once and not written.
    if (!(any & 0x80000000u)) return;

    uint64_t zeroed = 0;
    for (int i = 0; i < count; ++i) {
        if (scrubFlag(samples + i) & 0x80000000u) {
            samples[i] = 0.0f;
            ++zeroed;
        }
    }
    node.scrubbedSamples += zeroed;
}

// A failed live snapshot leaves the cache alone. A bypassed or locked node with no earlier
// snapshot returns false.
bool readNodeTelemetry(DspNode& node, NodeTelemetry& out) {
    if (!node.bypassed && !node.lockSwitch.effectiveLock) {
        if (!node.snapshotTelemetry(out)) return false;
        node.telemetryCache = out;
        node.telemetryCacheValid = 1;
        return true;
    }
    if (!node.telemetryCacheValid) return false;
    out = node.telemetryCache;
    return true;
}

namespace {
template <typename NodeAt>
void runList(size_t count, NodeAt nodeAt, const DspNode* skip, float* buffer, int frames, int channels,
             int sampleRate) {
    if (count == 0 || !buffer || frames < 1 || channels < 1) return;
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
        DspNode* node = nodeAt(i);
        if (!node || node == skip) continue;
        // Only the chain's input needs this extra scrub, since runDspNode scrubs each later node's
        // input as its predecessor's output.
        if (first) {
            sanitizeNodeOutput(*node, buffer, frames * channels);
            first = false;
        }
        runDspNode(*node, buffer, frames, channels, sampleRate);
    }
}
}  // namespace

void runNodeList(DspNode* const* nodes, size_t count, const DspNode* skip, float* buffer, int frames, int channels,
                 int sampleRate) {
    if (!nodes) return;
    runList(count, [nodes](size_t i) { return nodes[i]; }, skip, buffer, frames, channels, sampleRate);
}

void runNodeList(const std::vector<std::unique_ptr<DspNode>>& nodes, const DspNode* skip, float* buffer, int frames,
                 int channels, int sampleRate) {
    runList(nodes.size(), [&nodes](size_t i) { return nodes[i].get(); }, skip, buffer, frames, channels,
            sampleRate);
}

void requestNodeLock(DspNode& node, bool lock) {
    LockSwitch& state = node.lockSwitch;
    const uint8_t wanted = lock ? 1 : 0;
    // Repeating a request must not restart a wait in progress. Reversing it before the switch
    // makes both flags equal again, which cancels the switch.
    if (wanted == state.requestedLock) return;
    state.requestedLock = wanted;
    state.quietFrames = state.waitFrames = 0;
    if (!state.started) state.effectiveLock = wanted;
}
