/*
 * Words refusals for callers that have already decided to refuse, and turns block lengths into
 * whole 10 ms frames, from which the deadline is derived.
 */
#include "engine/persona/rvc_validators.h"

#include <cmath>
#include <cstdio>

namespace {
std::string formatG(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}
}  // namespace

std::string validateIndexRate(const std::string& tag, float value, const std::string& tail) {
    if (!std::isfinite(value)) return tag + " REFUSED: indexRate is not a finite number; " + tail;
    return tag + " REFUSED: indexRate " + formatG(value) + " is outside 0 to 1; " + tail;
}

std::string validatePitchShift(const std::string& tag, int32_t semitones, const std::string& tail) {
    return tag + " REFUSED: pitch shift " + std::to_string(semitones) + " is outside -48 to 48 semitones; " + tail;
}

int32_t blockFramesOf(double blockMs) {
    // Written so that NaN falls through to 0 as well.
    if (!(blockMs > 0.0 && blockMs <= 1e9)) return 0;
    // 254 ms gives floor(25.9) = 25 frames, 255 ms gives 26. The upper bound above keeps the
    // result at 100,000,000 or less, which fits int32_t.
    return static_cast<int32_t>(std::floor(blockMs / 10.0 + 0.5));
}

// Follows the rounded frames, not the raw length: 255 ms gets 260 ms.
double blockDeadlineMs(double blockMs) {
    const int32_t frames = blockFramesOf(blockMs);
    return frames >= 1 ? frames * 10.0 : 0.0;
}

bool isValidPitchBackend(uint32_t backend) { return backend <= 2; }
