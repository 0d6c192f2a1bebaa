// The driver's buffer switch, on the driver's own thread: inputs go into one
// ring per channel and outputs come out of theirs, a pair of channels at a
// time so both channels of a pair always move by the same count. Real-time:
// no allocation, no lock; only atomics, the rings and the driver's buffers.
// Also the mix thread's accessors of those rings and counters.
#include <algorithm>
#include <cstring>

#include "engine/devices/asio_engine.h"
#include "platform/win/sync.h"

namespace {
// The same limit as the length of scratch, which the switch fills and drains by up to this many
// frames.
constexpr int kLargestBlock = 8192;

// Meant for the writing side of a ring: the reader can only free more room after this is computed,
// so the result is never too large for the write that follows.
uint64_t freeSpace(const SampleRing& ring) { return ring.capacity() - ring.available(); }
}  // namespace

// Runs one switch in fixed order: inputs, outputs, outputReady, then the wake-up of whoever waits
// on bufferEvent. callbacksEntered and callbacksDone are raised on both ways out, so they differ
// only while a switch is in progress.
void AsioEngine::onBufferSwitch(long half) {
    callbacksEntered.fetch_add(1);
    const int frames = preferredSize;
    // A size outside 1 to 8192 would overrun scratch, so the switch touches no ring or buffer. It
    // is counted, and the driver still gets its outputReady.
    if (frames < 1 || frames > kLargestBlock) {
        badSizeSwitches.fetch_add(1);
        if (driver) driver->outputReady();
        callbacksDone.fetch_add(1);
        return;
    }
    // Any nonzero half selects the second buffer, keeping the index into buffers[] at 0 or 1.
    const long h = half ? 1 : 0;
    switchInputs(h, frames);
    switchOutputs(h, frames);
    if (driver) driver->outputReady();
    if (bufferEvent) {
        // Stored before SetEvent, so a thread woken by the event already finds the number of the
        // switch that woke it.
        lastSignalledCallback.store(callbacksEntered.load());
        SetEvent(bufferEvent);
    }
    callbacksDone.fetch_add(1);
}

// Takes k, the smallest of the block and the free space of both rings in a pair, and writes k
// samples to each. With 480 frames and 500 and 300 free, both rings take 300 and each channel
// counts 180 lost frames; the end of the block is what gets dropped.
void AsioEngine::switchInputs(long h, int frames) {
    const int n = std::min(int(inputRings.size()), inputChannels);
    for (int first = 0; first < n; first += 2) {
        // With an odd channel count the last channel forms a group of its own.
        const int last = std::min(first + 2, n);
        uint64_t k = uint64_t(frames);
        for (int c = first; c < last; ++c) k = std::min(k, freeSpace(*inputRings[size_t(c)]));
        for (int c = first; c < last; ++c) {
            SampleRing& ring = *inputRings[size_t(c)];
            if (k > 0) {
                const void* buffer = bufferInfos[size_t(c)].buffers[h];
                const long type = channelInfos[size_t(c)].type;
                // A channel without a driver buffer writes zeros rather than nothing, so its ring
                // advances level with its partner's.
                for (uint64_t i = 0; i < k; ++i) scratch[i] = buffer ? readSample(buffer, i, type) : 0.0f;
                ring.write(scratch, std::min(k, freeSpace(ring)), 1);
            }
            if (k < uint64_t(frames) && c < counterInputs) inputOverflowFrames[c].fetch_add(uint64_t(frames) - k);
        }
    }
}

// Takes from each ring of a pair only what both can give and pads the rest with silence. With 480
// frames and fills of 480 and 200, both channels play 200 samples and 280 zeros, and the fuller
// ring keeps its other 280.
void AsioEngine::switchOutputs(long h, int frames) {
    const int n = std::min(int(outputRings.size()), outputChannels);
    for (int first = 0; first < n; first += 2) {
        const int last = std::min(first + 2, n);
        uint64_t k = uint64_t(frames);
        for (int o = first; o < last; ++o) k = std::min(k, outputRings[size_t(o)]->available());
        for (int o = first; o < last; ++o) {
            const uint64_t got = outputRings[size_t(o)]->read(scratch, k);
            std::fill(scratch + got, scratch + frames, 0.0f);
            if (o < counterOutputs) {
                // Takes over a rearm request: the output is disarmed, so missing frames go
                // uncounted until a full block has arrived again. This comes before the
                // null-buffer check, so a channel without a buffer acknowledges the request too.
                const uint32_t wanted = rearmGeneration[o].load();
                if (wanted != seenGeneration[o].load()) {
                    outputArmed[o].store(0);
                    seenGeneration[o].store(wanted);
                }
            }
            // The infos list all inputs first, so with 2 inputs output 1 is entry 3.
            const size_t entry = size_t(inputChannels + o);
            void* buffer = bufferInfos[entry].buffers[h];
            if (!buffer) continue;
            const long type = channelInfos[entry].type;
            if (isConvertedType(type)) {
                if (o < counterOutputs) {
                    // The first full block arms the output; only after that does a short block
                    // count as an underrun. Start-up silence is therefore not reported.
                    if (k == uint64_t(frames)) outputArmed[o].store(1);
                    else if (outputArmed[o].load()) outputUnderrunFrames[o].fetch_add(uint64_t(frames) - k);
                }
                for (int i = 0; i < frames; ++i) convertSample(buffer, size_t(i), type, scratch[i]);
            } else {
                // DSD silence for the one-bit types; anything else is left as the driver gave it.
                if (type == ASIOSTDSDInt8LSB1) std::memset(buffer, 0x96, size_t(frames) / 8);
                if (type == ASIOSTDSDInt8MSB1) std::memset(buffer, 0x69, size_t(frames) / 8);
                // The samples read from the ring for this channel are discarded, and the whole
                // block is counted.
                undecodedOutputFrames.fetch_add(uint64_t(frames));
            }
        }
    }
}

bool AsioEngine::isInputChannelUsable(int channel) const {
    return channel >= 0 && channel < inputChannels && size_t(channel) < channelInfos.size() &&
           isConvertedType(channelInfos[size_t(channel)].type);
}

// Reads both channels by the same count so the pair stays aligned: with n 480 and fills of 500 and
// 460, both give 460. If b is not a valid channel, a is read alone; if a is not, nothing is read.
void AsioEngine::readInputPair(int a, int b, float* destA, float* destB, int n, int& readA, int& readB) {
    readA = 0;
    readB = 0;
    auto valid = [&](int c) { return c >= 0 && c < inputChannels && size_t(c) < inputRings.size(); };
    if (n <= 0 || !valid(a)) return;
    if (valid(b)) {
        const uint64_t m = std::min<uint64_t>(
            {uint64_t(n), inputRings[size_t(a)]->available(), inputRings[size_t(b)]->available()});
        readA = int(inputRings[size_t(a)]->read(destA, m));
        readB = int(inputRings[size_t(b)]->read(destB, m));
        return;
    }
    readA = int(inputRings[size_t(a)]->read(destA, uint64_t(n)));
}

uint64_t AsioEngine::inputOverflowFramesOf(int channel) const {
    return inputOverflowFrames && channel >= 0 && channel < counterInputs ? inputOverflowFrames[channel].load() : 0;
}

uint64_t AsioEngine::outputUnderrunFramesOf(int output) const {
    return outputUnderrunFrames && output >= 0 && output < counterOutputs ? outputUnderrunFrames[output].load() : 0;
}

// Only raises the wanted generation; the driver's thread acts on it at its next switch, and
// isOutputRearmed shows when it has.
void AsioEngine::rearmOutput(int output) {
    if (rearmGeneration && output >= 0 && output < counterOutputs) rearmGeneration[output].fetch_add(1);
}

bool AsioEngine::isOutputRearmed(int output) const {
    // An output without counters has no request to wait for, so it reports true.
    if (!rearmGeneration || output < 0 || output >= counterOutputs) return true;
    return seenGeneration[output].load() == rearmGeneration[output].load();
}

SampleRing* AsioEngine::outputRing(int output) {
    if (output < 0 || output >= outputChannels || size_t(output) >= outputRings.size()) return nullptr;
    return outputRings[size_t(output)].get();
}

// Never overwrites unread samples: what does not fit is left to the caller, who learns it from the
// returned count.
uint64_t AsioEngine::writeOutputRing(int output, const float* samples, uint64_t count) {
    SampleRing* ring = outputRing(output);
    if (!ring || count < 1) return 0;
    const uint64_t n = std::min(count, freeSpace(*ring));
    if (n > 0) ring->write(samples, n, 1);
    return n;
}

uint64_t AsioEngine::outputRingCapacity(int output) const {
    if (output < 0 || output >= outputChannels || size_t(output) >= outputRings.size()) return 0;
    return outputRings[size_t(output)]->capacity();
}

uint64_t AsioEngine::outputRingFill(int output) const {
    if (output < 0 || output >= outputChannels || size_t(output) >= outputRings.size()) return 0;
    return outputRings[size_t(output)]->available();
}

uint64_t AsioEngine::outputRingSpace(int output) const {
    if (output < 0 || output >= outputChannels || size_t(output) >= outputRings.size()) return 0;
    return outputRings[size_t(output)]->capacity() - outputRings[size_t(output)]->available();
}
