#pragma once
// Stretches interleaved stereo audio by a ratio close to 1 (input frames per
// output frame) with cubic interpolation, carrying the last frames over to
// the next call so consecutive blocks join without a seam. Needs 3 frames
// before its first output. Sized once; process never allocates.
#include <cstdint>
#include <vector>

// Output frames the resampler may make of inputFrames frames: a stretch of at
// most 1/16 plus its interpolation margin.
inline uint32_t maxResampledFrames(uint32_t inputFrames) noexcept { return inputFrames + inputFrames / 16 + 16; }

class StereoDriftResampler {
public:
    void reserve(uint32_t maxInputFrames);
    void reset();
    bool primed() const { return isPrimed; }
    uint32_t heldFrames() const { return frames; }

    // Appends n frames and writes at most maxOut output frames; returns them.
    uint32_t process(const float* in, uint32_t n, double ratio, float* out, uint32_t maxOut);

private:
    static constexpr uint32_t kCarryFrames = 8;
    std::vector<float> work;
    uint32_t frames = 0;  // frames in work
    double phase = 1.0;   // position of the next output frame in work
    bool isPrimed = false;
};
