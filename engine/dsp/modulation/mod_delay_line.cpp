#include "engine/dsp/modulation/mod_delay_line.h"

#include <algorithm>
#include <cstring>

#include "engine/dsp/primitives/avx2_clones.h"
#include "engine/dsp/primitives/float_lanes.h"

void ModDelayLine::resize(int length) {
    buffer.assign(size_t(std::max(length, 1)), 0.0f);
    writeIndex = 0;
}

void ModDelayLine::clear() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}

VOCARI_AVX2_CLONES void readLinePair(const float* line0, const float* line1, int32_t size, int32_t writeIndex,
                                     const float* delays, float* out0, float* out1, int count) {
    const float longest = float(size - 2);
    using IntLanes = int32_t __attribute__((vector_size(16)));
    const FloatLanes one = {1.0f, 1.0f, 1.0f, 1.0f};
    const IntLanes last = {size - 1, size - 1, size - 1, size - 1}, zero = {0, 0, 0, 0};
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        IntLanes w = IntLanes{0, 1, 2, 3} + (writeIndex + i);
        w = w >= size ? w - size : w;
        FloatLanes delay;
        std::memcpy(&delay, delays + i, sizeof delay);
        const FloatLanes top = {longest, longest, longest, longest};
        const FloatLanes d = delay >= 1.0f ? (top < delay ? top : delay) : one;  // a NaN reads at 1
        FloatLanes pos = __builtin_convertvector(w - 1, FloatLanes) - d;
        pos = pos < 0.0f ? pos + float(size) : pos;
        IntLanes at = __builtin_convertvector(pos, IntLanes);
        FloatLanes frac = pos - __builtin_convertvector(at, FloatLanes);
        const IntLanes rounded = at >= size;  // pos rounded up to exactly size
        at = rounded ? last : at;
        frac = rounded ? one : frac;
        const IntLanes next = at + 1 == size ? zero : at + 1;
        FloatLanes a0, b0, a1, b1;
        // A held delay reads four neighbouring slots clear of the wrap: two
        // plain loads per line serve the four taps and their neighbours.
        const IntLanes run = IntLanes{0, 1, 2, 3} + at[0];
        if (std::memcmp(&at, &run, sizeof at) == 0 && at[0] + 4 < size) {
            std::memcpy(&a0, line0 + at[0], sizeof a0);
            std::memcpy(&b0, line0 + at[0] + 1, sizeof b0);
            std::memcpy(&a1, line1 + at[0], sizeof a1);
            std::memcpy(&b1, line1 + at[0] + 1, sizeof b1);
        } else {
            for (int l = 0; l < 4; ++l) {
                a0[l] = line0[at[l]], b0[l] = line0[next[l]];
                a1[l] = line1[at[l]], b1[l] = line1[next[l]];
            }
        }
        const FloatLanes y0 = a0 + (b0 - a0) * frac, y1 = a1 + (b1 - a1) * frac;
        for (int l = 0; l < 4; ++l) out0[i + l] = y0[l], out1[i + l] = y1[l];
    }
    for (; i < count; ++i) {
        int32_t w = writeIndex + i;
        if (w >= size) w -= size;
        const float d = delays[i] >= 1.0f ? std::min(delays[i], longest) : 1.0f;
        float pos = float(w - 1) - d;
        if (pos < 0.0f) pos += float(size);
        int32_t at = int32_t(pos);
        float frac = pos - float(at);
        if (at >= size) at = size - 1, frac = 1.0f;
        const int32_t next = at + 1 == size ? 0 : at + 1;
        out0[i] = line0[at] + (line0[next] - line0[at]) * frac;
        out1[i] = line1[at] + (line1[next] - line1[at]) * frac;
    }
}
