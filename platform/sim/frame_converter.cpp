/*
 * Resamples by sliding a window of two channel-mapped frames, `prev` and `cur`, over the input and
 * interpolating between them at `pos`. take() moves the window by one input frame; emit() writes
 * one output frame and advances `pos` by `step`. This state carries over between calls, so a
 * stream can be fed in blocks. Equal rates bypass it.
 */
#include "platform/sim/frame_converter.h"

#include <algorithm>

FrameConverter::FrameConverter(uint16_t ic, uint32_t ir, uint16_t oc, uint32_t orate)
    : inCh(std::min<uint16_t>(ic, 8)), outCh(std::min<uint16_t>(oc, 8)), inRate(ir), outRate(orate),
      step(static_cast<double>(ir) / orate) {}

uint32_t FrameConverter::maxOutput(uint64_t in, uint32_t inRate, uint32_t outRate) {
    // 480 frames from 48000 to 44100 Hz give 441 + 2 = 443; the extra two cover rounding and the
    // position carried over from earlier blocks.
    return static_cast<uint32_t>(in * outRate / inRate + 2);
}

void FrameConverter::mapChannels(const float* in, uint16_t ic, float* out, uint16_t oc) {
    if (ic == oc) {
        for (uint16_t c = 0; c < oc; ++c) out[c] = in[c];
    } else if (oc == 1) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < ic; ++c) sum += in[c];
        out[0] = sum / ic;
    } else if (ic == 1) {
        for (uint16_t c = 0; c < oc; ++c) out[c] = in[0];
    } else {
        for (uint16_t c = 0; c < oc; ++c) out[c] = c < ic ? in[c] : 0.0f;
    }
}

void FrameConverter::take(const float* frame) {
    float mapped[8];
    mapChannels(frame, inCh, mapped, outCh);
    // The first two frames only fill the window; `pos` stays 0, so the first output equals the
    // first input frame.
    if (have < 2) {
        float* dst = have == 0 ? prev : cur;
        for (uint16_t c = 0; c < outCh; ++c) dst[c] = mapped[c];
        ++have;
        return;
    }
    for (uint16_t c = 0; c < outCh; ++c) {
        prev[c] = cur[c];
        cur[c] = mapped[c];
    }
    // Halving the rate makes `step` 2, so after an output two frames are taken, bringing `pos`
    // from 2 back to 0.
    pos -= 1.0;
}

void FrameConverter::emit(float* out) {
    float t = static_cast<float>(pos);
    for (uint16_t c = 0; c < outCh; ++c) out[c] = prev[c] + (cur[c] - prev[c]) * t;
    pos += step;
}

uint32_t FrameConverter::push(const float* in, uint32_t frames, float* out, uint32_t maxOut) {
    uint32_t produced = 0;
    if (passthrough()) {
        produced = std::min(frames, maxOut);
        std::copy(in, in + size_t(produced) * inCh, out);
        return produced;
    }
    if (inRate == outRate) {
        produced = std::min(frames, maxOut);
        for (uint32_t i = 0; i < produced; ++i) mapChannels(in + size_t(i) * inCh, inCh, out + size_t(i) * outCh, outCh);
        return produced;
    }
    for (uint32_t i = 0; i < frames; ++i) {
        take(in + size_t(i) * inCh);
        while (!needsInput() && produced < maxOut) emit(out + size_t(produced++) * outCh);
        if (produced >= maxOut) break;
    }
    return produced;
}
