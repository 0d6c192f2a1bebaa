/*
 * Replaces up to two interleaved channels in place with a mix of the input and a comb that feeds
 * on its own delayed output. setParameter only stores values and the frequency target; process
 * picks them up, gliding the frequency per sample but holding feedback, damping and mix for the
 * block. Each channel owns its line, write position and filter state, and channels past the second
 * pass through untouched.
 */
#include "engine/dsp/colour/comb_node.h"

#include <algorithm>
#include <cmath>

CombNode::CombNode(uint32_t id) : DspNode(id) {
    for (Channel& lane : lanes) lane.line.assign(kLineLength, 0.0f);
}

void CombNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kFrequency: frequency.target = v; break;
        case kResonance: feedback = percentToUnit(v); break;
        case kDamping: damping = percentToUnit(v); break;
        case kMix: mix = percentToUnit(v); break;
        default: break;
    }
}

void CombNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (sr != designedRate) {
        designedRate = sr;
        setSmootherTime(frequency, 15.0f, float(sr));
        // A new rate, the first block included, starts at the wanted pitch instead of gliding to
        // it.
        frequency.current = frequency.target;
    }
    const float g = std::clamp(feedback, -0.9f, 0.9f);
    const float d = 1.0f - 0.95f * damping;
    const float m = mix;
    const int n = std::min(channels, 2);
    const float rate = float(sr);
    for (int i = 0; i < frames; ++i) {
        const float f = frequency.next();
        // At 48000 Hz and 440 Hz the delay is 109.09 samples, so whole is 109 and fraction 0.09.
        // The floor of 2 keeps both taps behind the slot about to be written.
        const float delay = std::clamp(f > 1.0f ? rate / f : 2.0f, 2.0f, kMaxDelay);
        const int whole = int(delay);
        const float fraction = delay - float(whole);
        float* frame = buf + size_t(i) * size_t(channels);
        for (int c = 0; c < n; ++c) {
            Channel& lane = lanes[c];
            float* line = lane.line.data();
            const float x = frame[c];
            int r = lane.writePos - whole;
            if (r < 0) r += kLineLength;
            const int r1 = r == 0 ? kLineLength - 1 : r - 1;
            const float delayed = (1.0f - fraction) * line[r] + fraction * line[r1];
            lane.lowPass += (delayed - lane.lowPass) * d;
            float y = x + g * lane.lowPass;
            float kept = y;
            if (!std::isfinite(y) || std::fabs(y) > 8.0f) {
                // The dry value is also what the line keeps, so one fault does
                // not ring on; a non-finite input would poison the line for
                // good, so the line keeps silence in its place.
                y = x;
                kept = std::isfinite(x) ? x : 0.0f;
                ++rejectedSamples;
            }
            line[lane.writePos] = kept + 1e-20f;
            // The mask wraps only because kLineLength is a power of two: 4095 + 1 becomes 0.
            lane.writePos = (lane.writePos + 1) & (kLineLength - 1);
            frame[c] = x * (1.0f - m) + y * m;
        }
    }
}
