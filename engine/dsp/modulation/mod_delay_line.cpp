/*
 * Sizes and clears a circular delay line and reads runs of consecutive frames out of it at
 * fractional delays. The bulk readers take raw storage, a size and a write index, and store only
 * into the caller's output arrays, so writing new samples and moving the index stay with the
 * caller. Except where one whole delay serves the run, each frame's delay becomes two neighbouring
 * slots and a fraction to blend them by. Groups of four go through vector lanes and leftovers
 * through a scalar form of the same steps, so the two must be changed together.
 */
#include "engine/dsp/modulation/mod_delay_line.h"

#include <algorithm>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/float_lanes.h"

// At least one slot is kept, so index 0 exists even for a zero or negative length. The bulk
// readers need three or more; the flanger's prepare() asks for no fewer than four.
void ModDelayLine::resize(int length) {
    buffer.assign(size_t(std::max(length, 1)), 0.0f);
    writeIndex = 0;
}

void ModDelayLine::clear() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}

namespace {
using IntLanes = int32_t __attribute__((vector_size(16)));

// Four frames' slots and fractions, as DelayLineCursor::read works them out
// for a cursor standing at writeIndex + lane (wrapped) asked for `delay`.
struct LanePositions {
    IntLanes at, next;
    FloatLanes frac;
};

[[gnu::always_inline]] inline LanePositions lanePositions(int32_t size, int32_t writeIndex, FloatLanes delay) {
    const FloatLanes one = {1.0f, 1.0f, 1.0f, 1.0f};
    const float longest = float(size - 2);
    const FloatLanes top = {longest, longest, longest, longest};
    const IntLanes last = {size - 1, size - 1, size - 1, size - 1}, zero = {0, 0, 0, 0};
    IntLanes w = IntLanes{0, 1, 2, 3} + writeIndex;
    // One subtraction is enough: with writeIndex below size and count <= size, the highest lane
    // reaches at most 2 x size - 2.
    w = w >= size ? w - size : w;
    const FloatLanes d = delay >= 1.0f ? (top < delay ? top : delay) : one;  // a NaN reads at 1
    FloatLanes pos = __builtin_convertvector(w - 1, FloatLanes) - d;
    // With 1000 slots, w = 0 and d = 2.5, pos is -3.5 and wraps to 996.5: slots 996 and 997,
    // blended half and half.
    pos = pos < 0.0f ? pos + float(size) : pos;
    IntLanes at = __builtin_convertvector(pos, IntLanes);
    FloatLanes frac = pos - __builtin_convertvector(at, FloatLanes);
    const IntLanes rounded = at >= size;  // pos rounded up to exactly size
    at = rounded ? last : at;
    // A pos just below zero can round to exactly size when size is added. Slot size - 1 with a
    // fraction of 1 then yields slot 0, its true neighbour, instead of reading past the end.
    frac = rounded ? one : frac;
    return {at, at + 1 == size ? zero : at + 1, frac};
}

// A slowly moving delay reads four neighbouring slots clear of the wrap: two
// plain loads then serve the four taps and their neighbours.
[[gnu::always_inline]] inline bool readsARun(const IntLanes& at, int32_t size) {
    const IntLanes run = IntLanes{0, 1, 2, 3} + at[0];
    // The second load ends at at[0] + 4, hence the strict bound: with 1000 slots a run may start
    // at 995 but not at 996. Delays that make two frames share or skip a slot fail the comparison
    // and are gathered lane by lane.
    return std::memcmp(&at, &run, sizeof at) == 0 && at[0] + 4 < size;
}

// Four frames read from one line at the positions worked out for them.
[[gnu::always_inline]] inline FloatLanes readFour(const float* line, int32_t size, const LanePositions& p) {
    FloatLanes a, b;
    if (readsARun(p.at, size)) {
        std::memcpy(&a, line + p.at[0], sizeof a);
        std::memcpy(&b, line + p.at[0] + 1, sizeof b);
    } else {
        for (int l = 0; l < 4; ++l) a[l] = line[p.at[l]], b[l] = line[p.next[l]];
    }
    return a + (b - a) * p.frac;
}

// Expects writeIndex already wrapped into [0, size), unlike lanePositions, which wraps its own
// lanes.
[[gnu::always_inline]] inline float readAt(const float* line, int32_t size, int32_t writeIndex, float delay) {
    const float d = delay >= 1.0f ? std::min(delay, float(size - 2)) : 1.0f;
    float pos = float(writeIndex - 1) - d;
    if (pos < 0.0f) pos += float(size);
    int32_t at = int32_t(pos);
    float frac = pos - float(at);
    if (at >= size) at = size - 1, frac = 1.0f;
    const int32_t next = at + 1 == size ? 0 : at + 1;
    return line[at] + (line[next] - line[at]) * frac;
}
}  // namespace

VOCARI_AVX2_CLONES void readLinePair(const float* line0, const float* line1, int32_t size, int32_t writeIndex,
                                     const float* delays, float* out0, float* out1, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes delay;
        std::memcpy(&delay, delays + i, sizeof delay);
        // One set of positions serves both lines, which holds only while they share a size and a
        // write index.
        const LanePositions p = lanePositions(size, writeIndex + i, delay);
        FloatLanes a0, b0, a1, b1;
        if (readsARun(p.at, size)) {
            std::memcpy(&a0, line0 + p.at[0], sizeof a0);
            std::memcpy(&b0, line0 + p.at[0] + 1, sizeof b0);
            std::memcpy(&a1, line1 + p.at[0], sizeof a1);
            std::memcpy(&b1, line1 + p.at[0] + 1, sizeof b1);
        } else {
            for (int l = 0; l < 4; ++l) {
                a0[l] = line0[p.at[l]], b0[l] = line0[p.next[l]];
                a1[l] = line1[p.at[l]], b1[l] = line1[p.next[l]];
            }
        }
        const FloatLanes y0 = a0 + (b0 - a0) * p.frac, y1 = a1 + (b1 - a1) * p.frac;
        for (int l = 0; l < 4; ++l) out0[i + l] = y0[l], out1[i + l] = y1[l];
    }
    for (; i < count; ++i) {
        const int32_t w = writeIndex + i >= size ? writeIndex + i - size : writeIndex + i;
        out0[i] = readAt(line0, size, w, delays[i]);
        out1[i] = readAt(line1, size, w, delays[i]);
    }
}

VOCARI_AVX2_CLONES void readLinePairWhole(const float* line0, const float* line1, int32_t size, int32_t writeIndex,
                                          int32_t delay, float* out0, float* out1, int count) {
    // The interpolation is kept, by a fraction of zero, so an echo of -0 or
    // of a neighbour past the float range reads as the general form reads it.
    const FloatLanes none = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t at = writeIndex - 1 - delay;
    // With delay <= size - 2, at is never below 1 - size, so a single wrap suffices: 1000 slots,
    // writeIndex 3 and delay 10 give -8, then 992.
    if (at < 0) at += size;
    int i = 0;
    while (i < count) {
        // Near the end of the line frames go singly until at wraps to 0, after which groups of
        // four resume. That is why this is one loop and not a vector loop followed by a tail.
        if (i + 4 <= count && at + 4 < size) {
            FloatLanes a0, b0, a1, b1;
            std::memcpy(&a0, line0 + at, sizeof a0);
            std::memcpy(&b0, line0 + at + 1, sizeof b0);
            std::memcpy(&a1, line1 + at, sizeof a1);
            std::memcpy(&b1, line1 + at + 1, sizeof b1);
            const FloatLanes y0 = a0 + (b0 - a0) * none, y1 = a1 + (b1 - a1) * none;
            std::memcpy(out0 + i, &y0, sizeof y0);
            std::memcpy(out1 + i, &y1, sizeof y1);
            i += 4, at += 4;
            continue;
        }
        const int32_t next = at + 1 == size ? 0 : at + 1;
        out0[i] = line0[at] + (line0[next] - line0[at]) * 0.0f;
        out1[i] = line1[at] + (line1[next] - line1[at]) * 0.0f;
        ++i, at = next;
    }
}

// The run sees the line as it stood on entry, so a delay too short for the run would pick up stale
// slots. The flanger therefore caps its stretch at the whole manual delay less 2: a delay of 10
// samples allows 8 frames, the last reading no nearer than 3 slots behind writeIndex.
VOCARI_AVX2_CLONES void readLineRun(const float* line, int32_t size, int32_t writeIndex, const float* delays,
                                    float* out, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes delay;
        std::memcpy(&delay, delays + i, sizeof delay);
        const FloatLanes y = readFour(line, size, lanePositions(size, writeIndex + i, delay));
        std::memcpy(out + i, &y, sizeof y);
    }
    for (; i < count; ++i) {
        const int32_t w = writeIndex + i >= size ? writeIndex + i - size : writeIndex + i;
        out[i] = readAt(line, size, w, delays[i]);
    }
}

// Adds to what sums already holds, so the caller sets the starting values and can layer several
// taps with repeated calls.
VOCARI_AVX2_CLONES void addLineReads(const float* line, int32_t size, int32_t writeIndex, const float* delays,
                                     float gain, float* sums, int count) {
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes delay, sum;
        std::memcpy(&delay, delays + i, sizeof delay);
        std::memcpy(&sum, sums + i, sizeof sum);
        sum += readFour(line, size, lanePositions(size, writeIndex + i, delay)) * gain;
        std::memcpy(sums + i, &sum, sizeof sum);
    }
    for (; i < count; ++i) {
        const int32_t w = writeIndex + i >= size ? writeIndex + i - size : writeIndex + i;
        sums[i] += readAt(line, size, w, delays[i]) * gain;
    }
}
