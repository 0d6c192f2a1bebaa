/*
 * Carries audio between a client's buffer calls and the endpoint's device thread through counters
 * that only grow, taken modulo the storage size. For capture, deliver converts and encodes a
 * device period into a slot and publishes it through head; the client reads it with frontPacket
 * and frees it with popPacket. For render, commit decodes the staging buffer into a float ring and
 * raises written, and mixInto pulls frames through the converter and raises consumed. Shared
 * render streams also consult the schedule, which ties releases to the device's clock, while
 * exclusive ones play whatever the ring holds.
 */
#include "platform/sim/stream_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/sim/machine_description.h"
#include "platform/sim/sim_endpoint.h"
#include "platform/win/audio_client.h"
#include "platform/win/clock.h"
#include "platform/win/sync.h"

namespace {
// Full scale is lopsided: with 16 bits, -1.0 gives -32768, but 1.0 would give 32768, one too many,
// so max holds it at 32767. Fractions are cut towards zero.
int32_t toInt(float x, double scale, double max) {
    double v = std::clamp(static_cast<double>(x), -1.0, 1.0) * scale;
    return static_cast<int32_t>(std::min(v, max));
}
}  // namespace

void encodeSamples(const float* in, size_t n, const FormatSpec& f, BYTE* out) {
    if (f.isFloat) {
        std::memcpy(out, in, n * sizeof(float));
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (f.bits == 16) {
            int16_t v = static_cast<int16_t>(toInt(in[i], 32768.0, 32767.0));
            std::memcpy(out + 2 * i, &v, 2);
        } else if (f.bits == 24) {
            int32_t v = toInt(in[i], 8388608.0, 8388607.0);
            out[3 * i] = static_cast<BYTE>(v);
            out[3 * i + 1] = static_cast<BYTE>(v >> 8);
            out[3 * i + 2] = static_cast<BYTE>(v >> 16);
        } else {
            int32_t v = toInt(in[i], 2147483648.0, 2147483647.0);
            std::memcpy(out + 4 * i, &v, 4);
        }
    }
}

void decodeSamples(const BYTE* in, size_t n, const FormatSpec& f, float* out) {
    if (f.isFloat) {
        std::memcpy(out, in, n * sizeof(float));
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (f.bits == 16) {
            int16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            out[i] = v / 32768.0f;
        } else if (f.bits == 24) {
            // The three bytes go to the top of the word and are shifted back down, which extends
            // the sign: 00 00 80 becomes 0x80000000, then -8388608, and reads as -1.0.
            int32_t v = static_cast<int32_t>((in[3 * i] << 8) | (in[3 * i + 1] << 16) | (uint32_t(in[3 * i + 2]) << 24)) >> 8;
            out[i] = static_cast<float>(v / 8388608.0);
        } else {
            int32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            out[i] = static_cast<float>(v / 2147483648.0);
        }
    }
}

StreamCore::StreamCore(std::shared_ptr<SimEndpoint> ep, uint64_t inc, const StreamSetup& s, const FormatSpec& mix,
                       uint32_t maxDevicePeriod, uint64_t glitchSerial)
    : setup(s),
      endpoint(std::move(ep)),
      incarnation(inc),
      converter(s.capture ? mix.channels : s.format.channels, s.capture ? mix.rate : s.format.rate,
                s.capture ? s.format.channels : mix.channels, s.capture ? s.format.rate : mix.rate),
      mixChannels(mix.channels),
      framesPerTick(double(s.format.rate) / double(std::max(mix.rate, 1u))),
      glitchSeen(glitchSerial) {
    const uint32_t ch = s.format.channels;
    if (s.capture) {
        // Room for the most the converter can make of the longest device period, so deliver never
        // has to allocate.
        slotFrames = FrameConverter::maxOutput(maxDevicePeriod, mix.rate, s.format.rate);
        // One packet per 32 buffer frames and four spare, within 8 to 512: 480 frames give 19
        // packets, 64 frames give 8 rather than 6.
        size_t count = std::clamp<size_t>(s.bufferFrames / 32 + 4, 8, 512);
        packets.resize(count);
        slots.resize(count * slotFrames * s.format.blockAlign());
        scratch.resize(size_t(slotFrames) * ch);
    } else {
        // A shared stream's ring also holds what the device's clock has
        // played but its thread, which works a period behind, has not yet
        // taken: the buffer is free again as soon as a frame is heard.
        const size_t behind = scheduled() ? size_t(std::max(4 * maxDevicePeriod, 9600u)) : 0;
        // At least one frame, since positions are taken modulo the ring's length. A shared stream
        // of 480 frames with a longest period of 480 gets 480 + 9600 = 10080 frames.
        ring.resize((size_t(std::max(s.bufferFrames, 1u)) + behind) * ch);
        stagingBuffer.resize(size_t(std::max(s.bufferFrames, 1u)) * s.format.blockAlign());
    }
}

StreamCore::~StreamCore() {
    if (KernelObject* e = event.exchange(nullptr)) e->releaseRef();
}

bool StreamCore::invalidated() const { return endpoint->incarnation() != incarnation; }

void StreamCore::setEvent(HANDLE h) {
    // The new event is retained before the old one is released, so setting the same event again
    // cannot drop its last reference in between.
    if (h) h->retain();
    if (KernelObject* old = event.exchange(h)) old->releaseRef();
}

void StreamCore::signal() {
    if (KernelObject* e = event.load(std::memory_order_acquire)) SetEvent(e);
}

// Acquiring head makes the packet's contents, written before head moved, visible here. Tail
// belongs to the caller's side, so a relaxed load is enough.
uint32_t StreamCore::nextPacketFrames() const {
    uint64_t t = tail.load(std::memory_order_relaxed);
    if (head.load(std::memory_order_acquire) == t) return 0;
    return packets[t % packets.size()].frames;
}

// What is returned stays valid until popPacket: deliver does not reuse a slot before tail has
// passed it.
const CapturePacket* StreamCore::frontPacket(BYTE** data) const {
    uint64_t t = tail.load(std::memory_order_relaxed);
    if (head.load(std::memory_order_acquire) == t) return nullptr;
    size_t slot = t % packets.size();
    *data = const_cast<BYTE*>(slots.data()) + slot * slotFrames * setup.format.blockAlign();
    return &packets[slot];
}

// Call only when a packet is queued; nothing here checks. The frame count is read before tail
// moves, because afterwards deliver may overwrite the slot.
void StreamCore::popPacket() {
    uint64_t t = tail.load(std::memory_order_relaxed);
    queued.fetch_sub(packets[t % packets.size()].frames, std::memory_order_acq_rel);
    tail.store(t + 1, std::memory_order_release);
}

void StreamCore::deliver(const float* in, uint32_t frames, LONGLONG qpc, bool silent, const GlitchSpec& glitch) {
    uint32_t n = converter.push(in, frames, scratch.data(), slotFrames);
    DWORD flags = silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    // A new serial arms the glitch for its number of packets. The serial given at construction
    // counts as already seen.
    if (glitch.serial != glitchSeen) {
        glitchSeen = glitch.serial;
        glitchLeft = glitch.packets;
        glitchFlags = glitch.flags;
    }
    bool drop = false;
    if (glitchLeft > 0) {
        --glitchLeft;
        // An injected discontinuity loses this period, as an overrun would;
        // other flags mark the packet itself.
        if (glitchFlags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) drop = true;
        flags |= glitchFlags & ~AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    }
    uint64_t h = head.load(std::memory_order_relaxed);
    // Full means no free slot or too many frames: with a buffer of 960 and 480 queued, another 480
    // still fit, but 481 do not.
    bool full = h - tail.load(std::memory_order_acquire) >= packets.size() ||
                queued.load(std::memory_order_acquire) + n > setup.bufferFrames;
    if (drop || full || n == 0) {
        // The buffer overflowed: these frames are lost, and the next packet says so.
        position += n;
        // A converter that merely had no output yet (n is 0) has lost nothing and raises no
        // discontinuity. Position still moves over lost frames, so the next packet's
        // devicePosition shows the gap.
        pendingDiscontinuity = pendingDiscontinuity || n > 0 || drop;
        return;
    }
    if (pendingDiscontinuity) flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    pendingDiscontinuity = false;
    size_t slot = h % packets.size();
    BYTE* data = slots.data() + slot * slotFrames * setup.format.blockAlign();
    if (silent) std::memset(data, 0, size_t(n) * setup.format.blockAlign());
    else encodeSamples(scratch.data(), size_t(n) * setup.format.channels, setup.format, data);
    packets[slot] = {n, flags, position, static_cast<uint64_t>(qpc)};
    position += n;
    // Raised before head is published, so popPacket never subtracts frames that were not yet
    // added.
    queued.fetch_add(n, std::memory_order_acq_rel);
    head.store(h + 1, std::memory_order_release);
}

uint32_t StreamCore::padding() const {
    const uint64_t w = written.load(std::memory_order_acquire);
    if (!scheduled()) return static_cast<uint32_t>(w - consumed.load(std::memory_order_acquire));
    // Only whole frames count as heard: with 1000 written and 600.7 heard, the padding is 400. If
    // the clock has run past everything written, it is 0.
    const double heard = std::floor(schedule.heardBefore(qpcNow(), framesPerTick));
    return heard >= double(w) ? 0u : static_cast<uint32_t>(w - static_cast<uint64_t>(heard));
}

uint32_t StreamCore::writableFrames() const {
    const uint32_t padded = padding();
    uint32_t room = setup.bufferFrames > padded ? setup.bufferFrames - padded : 0;
    if (scheduled()) {
        // Never over frames the device's thread has yet to take.
        const uint64_t held = written.load(std::memory_order_acquire) - consumed.load(std::memory_order_acquire);
        const uint64_t ringFrames = ring.size() / setup.format.channels;
        // The smaller of both limits: with 480 frames free by padding but 9800 of 10080 ring
        // frames still held, only 280 may be handed out.
        room = static_cast<uint32_t>(std::min<uint64_t>(room, ringFrames > held ? ringFrames - held : 0));
    }
    return room;
}

// The caller keeps frames within writableFrames; more would overwrite ring frames not yet taken.
void StreamCore::commit(uint32_t frames, bool silent) {
    const uint32_t ch = setup.format.channels;
    const uint64_t cap = ring.size() / ch;
    uint64_t w = written.load(std::memory_order_relaxed);
    const size_t bytesPerSample = setup.format.bits / 8;
    for (uint32_t i = 0; i < frames; ++i) {
        // Wrapped for each frame, since a release may cross the ring's end: in a ring of 10080,
        // frame 10090 lands at index 10.
        float* dst = &ring[((w + i) % cap) * ch];
        if (silent) std::fill(dst, dst + ch, 0.0f);
        else decodeSamples(stagingBuffer.data() + size_t(i) * ch * bytesPerSample, ch, setup.format, dst);
    }
    // Stored after the samples, so a device thread that sees the new count also sees the data.
    written.store(w + frames, std::memory_order_release);
    if (scheduled() && frames > 0) schedule.noteRelease(qpcNow(), w + frames);
}

void StreamCore::beginPlayback(uint64_t from, const DeviceClock& clock) {
    if (scheduled()) schedule.start(from, clock, consumed.load(std::memory_order_relaxed));
}

void StreamCore::endPlayback() {
    if (scheduled()) schedule.stop(consumed.load(std::memory_order_relaxed));
}

void StreamCore::mixInto(float* mix, uint32_t frames, uint64_t position, const DeviceClock& clock) {
    if (!scheduled()) {
        mixTaken(mix, frames);
        return;
    }
    if (!schedule.playing()) return;
    const uint32_t ch = setup.format.channels;
    const uint64_t cap = ring.size() / ch;
    uint64_t r = consumed.load(std::memory_order_relaxed);
    const uint64_t from = schedule.startPosition();
    float frame[8];
    for (uint32_t i = 0; i < frames; ++i) {
        // Device frames before the start position pull nothing, leaving the ring and converter
        // untouched.
        if (position + i < from) continue;
        // Only what the client had released by this frame's instant plays
        // in it; a frame released later waits for a later instant.
        const uint64_t limit = schedule.releasedBy(position + i, clock);
        const uint32_t got = converter.pull(frame, 1, [&]() -> const float* {
            if (r >= limit) return nullptr;
            return &ring[(r++ % cap) * ch];
        });
        // Goes on instead of stopping: a later device frame may have a higher limit and find data
        // again.
        if (got == 0) continue;
        for (uint16_t c = 0; c < mixChannels; ++c) mix[size_t(i) * mixChannels + c] += frame[c];
    }
    // Hands the taken ring frames back to writableFrames.
    consumed.store(r, std::memory_order_release);
    schedule.publish(position + frames, clock, r);
}

// An exclusive stream: the device takes the period from what the buffer holds.
void StreamCore::mixTaken(float* mix, uint32_t frames) {
    const uint32_t ch = setup.format.channels;
    const uint64_t cap = ring.size() / ch;
    uint64_t r = consumed.load(std::memory_order_relaxed);
    // Read once, so frames committed during this call wait for the next period.
    const uint64_t w = written.load(std::memory_order_acquire);
    float frame[8];
    for (uint32_t i = 0; i < frames; ++i) {
        // One frame at a time through the converter: the ring may wrap anywhere.
        uint32_t got = converter.pull(frame, 1, [&]() -> const float* {
            if (r == w) return nullptr;
            return &ring[(r++ % cap) * ch];
        });
        // Reaching the end of the ring is not enough to stop, as the pull that took its last frame
        // may still have produced output.
        if (got == 0 && r == w) {
            break;  // underrun: the device plays silence for the rest
        }
        for (uint16_t c = 0; c < mixChannels; ++c) mix[size_t(i) * mixChannels + c] += frame[c];
    }
    consumed.store(r, std::memory_order_release);
}

// The reading side jumps to the writing side instead of both going back to zero, so the counters
// keep growing. Only the capture position restarts at 0.
void StreamCore::reset() {
    if (setup.capture) {
        tail.store(head.load(std::memory_order_acquire), std::memory_order_release);
        queued.store(0, std::memory_order_release);
        position = 0;
        pendingDiscontinuity = false;
    } else {
        const uint64_t w = written.load(std::memory_order_acquire);
        consumed.store(w, std::memory_order_release);
        if (scheduled()) schedule.reset(w);
    }
}
