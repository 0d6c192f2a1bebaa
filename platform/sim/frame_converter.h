#pragma once
// Converts interleaved float frames between channel counts and sample rates,
// as the shared-mode engine does for streams opened with automatic format
// conversion. Linear interpolation; the same rate and channel count pass
// samples through untouched. Allocation-free after construction.
#include <cstddef>
#include <cstdint>

class FrameConverter {
public:
    FrameConverter(uint16_t inChannels, uint32_t inRate, uint16_t outChannels, uint32_t outRate);

    bool passthrough() const { return inCh == outCh && inRate == outRate; }
    // Upper bound of output frames for `in` input frames.
    static uint32_t maxOutput(uint64_t in, uint32_t inRate, uint32_t outRate);

    // Converts all `frames` input frames; returns the output frames written (at most maxOut).
    uint32_t push(const float* in, uint32_t frames, float* out, uint32_t maxOut);
    // Produces exactly `frames` output frames, taking input frames from next()
    // (a pointer to one input frame, or null when none is left: the rest is
    // silence). Returns the output frames that carried input.
    template <typename Next>
    uint32_t pull(float* out, uint32_t frames, Next&& next);

    static void mapChannels(const float* in, uint16_t inCh, float* out, uint16_t outCh);

private:
    bool needsInput() const { return have < 2 || pos >= 1.0; }
    void take(const float* frame);
    void emit(float* out);

    uint16_t inCh, outCh;
    uint32_t inRate, outRate;
    double step;
    double pos = 0.0;
    int have = 0;
    float prev[8] = {}, cur[8] = {};
};

template <typename Next>
uint32_t FrameConverter::pull(float* out, uint32_t frames, Next&& next) {
    uint32_t done = 0;
    if (inRate == outRate) {
        for (; done < frames; ++done) {
            const float* f = next();
            if (!f) break;
            mapChannels(f, inCh, out + size_t(done) * outCh, outCh);
        }
    } else {
        while (done < frames) {
            if (needsInput()) {
                const float* f = next();
                if (!f) break;
                take(f);
                continue;
            }
            emit(out + size_t(done) * outCh);
            ++done;
        }
    }
    for (uint32_t i = done * outCh; i < frames * outCh; ++i) out[i] = 0.0f;
    return done;
}
