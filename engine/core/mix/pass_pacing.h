#pragma once
// How many frames a timer-paced mix pass mixes, and the sample timeline in
// performance-counter time that stamps each pass's bus writes with a due time.
// Pure functions of their arguments; the mix thread keeps the state.
#include <cstdint>

struct PassFrames {
    uint32_t frames = 0;
    uint64_t droppedFrames = 0;  // elapsed frames above the ceiling, not mixed
    bool fallback = false;       // elapsed time was not positive: the default was used
    bool carryClamped = false;   // the carried fraction was clamped at -1.0
};

struct PassTimeline {
    uint64_t anchorQpc = 0;
    int64_t frameOffset = 0;  // frames from the anchor to the start of the next pass
    uint32_t lastFrames = 0;  // 0: no timeline
};

PassFrames framesForTimerPass(double elapsedSeconds, double& carriedFrames, int32_t defaultFrames, int32_t ceiling,
                              bool elapsedKnown) noexcept;

// Keeps a pass in 1..8192 frames (ASIO) or 1..1440 (timer); true when it changed frames.
bool clampPassFrames(int32_t& frames, bool asioPaced) noexcept;

// True with the pass's due time in stampQpc; ASIO passes are never stamped.
bool stampPass(PassTimeline& timeline, bool asioPaced, bool elapsedKnown, uint64_t now, int64_t frequency,
               int32_t frames, uint64_t droppedFrames, int32_t rate, uint64_t& stampQpc) noexcept;

// Frames of the gap since the last tick beyond 30 ms (1440 frames); moves the
// last tick up to 30 ms before now when there is such a gap.
uint64_t gapFramesSinceTick(int64_t& lastTickQpc, int64_t now, int64_t frequency) noexcept;
