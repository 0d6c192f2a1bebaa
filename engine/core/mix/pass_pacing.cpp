/*
 * Turns elapsed time into whole frames at 48 kHz and keeps a timeline for the stamps. Fractions
 * carry from pass to pass so that rounding doesn't add up, while time beyond a ceiling is reported
 * as dropped. stampPass takes a dropped count so that its timeline can skip those frames too.
 */
#include "engine/core/mix/pass_pacing.h"

#include <algorithm>
#include <cmath>

PassFrames framesForTimerPass(double elapsedSeconds, double& carriedFrames, int32_t defaultFrames, int32_t ceiling,
                              bool elapsedKnown) noexcept {
    PassFrames pf;
    const int32_t fallbackFrames = std::max(defaultFrames, 1);
    if (!elapsedKnown) {
        pf.frames = uint32_t(fallbackFrames);
        return pf;
    }
    if (elapsedSeconds <= 0.0) {
        pf.frames = uint32_t(fallbackFrames);
        pf.fallback = true;
        return pf;
    }
    double x = elapsedSeconds * 48000.0 + carriedFrames;
    const double whole = std::floor(x);
    const double cap = double(std::max(ceiling, 1));
    // With a ceiling of 1440, 40 ms is 1920 frames: 480 are dropped and the fraction stays in x.
    if (whole > cap) {
        pf.droppedFrames = uint64_t(whole - cap);
        x -= double(pf.droppedFrames);
    }
    // A pass mixes at least one frame; when x is 0.4 the carry becomes -0.6, a debt the next pass
    // pays.
    const double frames = std::max(1.0, std::floor(x));
    pf.frames = uint32_t(frames);
    carriedFrames = x - frames;
    if (carriedFrames < -1.0) {
        pf.carryClamped = true;
        carriedFrames = -1.0;
    }
    return pf;
}

bool clampPassFrames(int32_t& frames, bool asioPaced) noexcept {
    const int32_t ceiling = asioPaced ? 8192 : 1440;
    const int32_t clamped = std::clamp(frames, 1, ceiling);
    const bool changed = clamped != frames;
    frames = clamped;
    return changed;
}

bool stampPass(PassTimeline& t, bool asioPaced, bool elapsedKnown, uint64_t now, int64_t frequency, int32_t frames,
               uint64_t droppedFrames, int32_t rate, uint64_t& stampQpc) noexcept {
    if (asioPaced || frequency <= 0 || rate <= 0) {
        // Makes the next timer pass anchor afresh.
        t.lastFrames = 0;
        return false;
    }
    bool reanchor = !elapsedKnown || t.lastFrames == 0;
    if (!reanchor) {
        t.frameOffset = int64_t(t.lastFrames) + t.frameOffset + int64_t(droppedFrames);
        // Whole seconds move into the anchor, which keeps the offset below rate and the products
        // small.
        if (t.frameOffset >= rate) {
            t.anchorQpc += uint64_t(t.frameOffset / rate) * uint64_t(frequency);
            t.frameOffset %= rate;
        }
        const int64_t d = int64_t(now - t.anchorQpc);
        // Distance from now to this pass's end in frames times ticks: one frame counts as
        // frequency, one tick as rate. The limits below thus allow about one frame behind and two
        // ahead.
        const int64_t err = (int64_t(frames) + t.frameOffset) * frequency - d * rate;
        reanchor = d < -frequency || d > 4 * frequency || err < -(int64_t(rate) + frequency) ||
                   err > int64_t(rate) + 2 * frequency;
    }
    if (reanchor) {
        t.anchorQpc = now;
        // Puts the pass's end at now: 480 frames at 48 kHz are stamped 10 ms back, and the next
        // pass starts at the anchor.
        t.frameOffset = -int64_t(frames);
    }
    // frameOffset may be negative: the division truncates towards zero, as the timeline's arithmetic does.
    stampQpc = uint64_t(int64_t(t.anchorQpc) + t.frameOffset * frequency / rate);
    t.lastFrames = uint32_t(frames);
    return true;
}

uint64_t gapFramesSinceTick(int64_t& lastTickQpc, int64_t now, int64_t frequency) noexcept {
    if (frequency <= 0 || lastTickQpc == 0) return 0;
    const int64_t g = now - lastTickQpc;
    const int64_t w = frequency * 1440 / 48000;
    if (g <= w) return 0;
    // After a 50 ms gap this leaves 30 ms to mix, and the other 20 ms, 960 frames, are returned.
    lastTickQpc = now - w;
    return uint64_t((g - w) * 48000 / frequency);
}
