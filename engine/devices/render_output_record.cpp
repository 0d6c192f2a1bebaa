/*
 * Sets up a render stream's fill target and its stereo scratch and work buffers, work being
 * scratch's size plus one resampled pass of the longest length.
 */
#include "engine/devices/render_output_record.h"

#include <algorithm>

void RenderOutputRecord::prepare(uint32_t buffer, uint32_t maxPassFrames, uint8_t int16) {
    bufferFrames = buffer;
    int16Samples = int16;
    passCapacity = maxPassFrames;
    targetFill = double(buffer) * 0.45;
    scratch.assign(2 * size_t(std::max({buffer, maxPassFrames, 1440u})), 0.0f);
    work.assign(scratch.size() + 2 * size_t(maxResampledFrames(maxPassFrames)), 0.0f);
    resetDriftInterpolator(interpolator);
}
