/*
 * Turns the loudness of a key signal into a gain that lowers channels 0 and 1 of a block.
 * feedSidechain measures the key, duckTarget maps that level to a fraction of the full depth, and
 * process glides the envelope towards the fraction once per block, then ramps the gain over the
 * block's samples. A feed therefore has to come before the block it should affect, and its level
 * holds until the next feed. With no source chosen the audio passes unchanged.
 */
#include "engine/dsp/dynamics/sidechain_compressor_node.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/dsp/dynamics/level_math.h"

using namespace dynamics;

namespace {
constexpr float kSilenceDb = -90.0f;
constexpr double kSilentMeanSquare = 1e-20;
constexpr int kFallbackRate = 48000;
// The full depth is reached this far above the threshold.
constexpr float kFullDuckAboveDb = 20.0f;
// Shortest time constant of the per-block glide, so a zero never divides.
constexpr float kShortestGlideS = 0.0001f;
// A duck this small is no duck; it snaps to 0 instead of decaying forever.
constexpr float kSmallestEnvelope = 1e-8f;
constexpr float kAttackMinMs = 1.0f, kAttackMaxMs = 200.0f;
constexpr float kReleaseMinMs = 20.0f, kReleaseMaxMs = 2000.0f;
constexpr float kThresholdMinDb = -60.0f, kThresholdMaxDb = 0.0f;
constexpr float kDepthMinDb = 3.0f, kDepthMaxDb = 40.0f;

// Needs a count above zero. A mean square of 0.25 gives about -6 dB; silence, NaN and infinite
// sums all give kSilenceDb, so no non-finite level leaves here.
float meanSquareDb(double sumOfSquares, int count) {
    const double meanSquare = sumOfSquares / double(count);
    const double db = 10.0 * std::log10(meanSquare);
    return (meanSquare > kSilentMeanSquare && std::isfinite(db)) ? float(db) : kSilenceDb;
}

// Clamps like the parameter tables do: NaN becomes the upper bound, so a
// garbage value still leaves a usable setting.
float clampSetting(float v, float lo, float hi) { return std::max(lo, v < hi ? v : hi); }

// Levels of channels 0 and 1 of a block (channel 0 twice for mono).
void blockLevels(const float* buf, int frames, int channels, float out[2]) {
    double sums[2] = {0.0, 0.0};
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < std::min(channels, 2); ++c) {
            const double x = buf[size_t(i) * size_t(channels) + size_t(c)];
            sums[c] += x * x;
        }
    out[0] = meanSquareDb(sums[0], frames);
    out[1] = channels >= 2 ? meanSquareDb(sums[1], frames) : out[0];
}
}  // namespace

SidechainCompressorNode::SidechainCompressorNode(uint32_t id) : DspNode(id) {}

// Clearing keyFed makes duckTarget answer 0 until the next feed, so a level measured from the old
// source cannot duck anything.
void SidechainCompressorNode::resetDuck() {
    envelope = 0.0f;
    appliedGain = 1.0f;
    keyFed = false;
}

void SidechainCompressorNode::setParameter(int index, float value) {
    switch (index) {
        case kSource:
            // NaN fails both comparisons and switches the key off like a negative value does; a
            // fraction is truncated, so 2.7 selects source 2.
            if (value >= 0.0f && value < float(kSourceLimit)) {
                source = int(value);
            } else {
                source = -1;
                resetDuck();
            }
            break;
        case kAttack: attackMs = clampSetting(value, kAttackMinMs, kAttackMaxMs); break;
        case kRelease: releaseMs = clampSetting(value, kReleaseMinMs, kReleaseMaxMs); break;
        case kThreshold: thresholdDb = clampSetting(value, kThresholdMinDb, kThresholdMaxDb); break;
        case kDepth: depthDb = clampSetting(value, kDepthMinDb, kDepthMaxDb); break;
        case kAfterVoice: afterVoice = value > kSwitchOn; break;
        default: break;
    }
}

void SidechainCompressorNode::feedSidechain(const float* ring, int ringLength, int writeIndex) {
    if (!ring || ringLength <= 0) return;
    const int n = std::min(ringLength, kKeyWindow);
    const int64_t length = ringLength;
    // The window ends just before writeIndex and may wrap. With a ring of 2048, a writeIndex of
    // 100 and n = 1024, the remainder is -924 and start becomes 1124; adding length before the
    // second remainder keeps the index from going negative.
    const int64_t start = ((int64_t(writeIndex) - n) % length + length) % length;
    double sum = 0.0;
    for (int64_t j = 0, at = start; j < n; ++j, at = (at + 1 == length ? 0 : at + 1)) sum += double(ring[at]) * ring[at];
    keyDb = meanSquareDb(sum, n);
    keyFed = true;
}

float SidechainCompressorNode::duckTarget() const {
    if (!keyFed) return 0.0f;
    // With the threshold at -40 dB, a key at -30 dB gives 10 / 20 = 0.5, half of the set depth in
    // dB.
    const float target = std::clamp((keyDb - thresholdDb) / kFullDuckAboveDb, 0.0f, 1.0f);
    return std::isfinite(target) ? target : 0.0f;
}

void SidechainCompressorNode::process(float* buf, int frames, int channels, int sampleRate) {
    if (!buf || frames < 1 || channels < 1) return;
    if (source < 0) {
        envelope = 0.0f;
        appliedGain = 1.0f;
        duckDb = 0.0f;  // no stale duck on the meter of an unkeyed node
        keyDb = inputDb[0] = inputDb[1] = outputDb[0] = outputDb[1] = kSilenceDb;
        return;
    }
    blockLevels(buf, frames, channels, inputDb);
    // The glide is per block, so its factors come from the block's duration.
    const float blockSeconds = float(frames) / float(sampleRate >= 1 ? sampleRate : kFallbackRate);
    // For 480 frames at 48000 Hz and a 15 ms attack this is exp(-0.667), about 0.51, so the
    // envelope covers some 49 % of the remaining distance in that block.
    const float attack = std::exp(-blockSeconds / std::max(attackMs * 0.001f, kShortestGlideS));
    const float release = std::exp(-blockSeconds / std::max(releaseMs * 0.001f, kShortestGlideS));
    const float target = duckTarget();
    envelope += (target - envelope) * (1.0f - (target > envelope ? attack : release));
    if (!std::isfinite(envelope) || envelope < kSmallestEnvelope) envelope = 0.0f;
    duckDb = -depthDb * envelope;
    const float newGain = std::pow(10.0f, duckDb * 0.05f);

    // The ramp starts from the gain the previous block ended on and reaches newGain at the last
    // frame, which avoids a step at the block's edge.
    const float step = (newGain - appliedGain) / float(frames);
    float g = appliedGain;
    for (int i = 0; i < frames; ++i) {
        g += step;
        float* frame = buf + size_t(i) * size_t(channels);
        frame[0] *= g;
        if (channels >= 2) frame[1] *= g;
    }
    blockLevels(buf, frames, channels, outputDb);
    // Keeps the computed gain instead of g, so rounding from the ramp's additions does not build
    // up over blocks.
    appliedGain = newGain;
}

bool SidechainCompressorNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.scSource = source;
    out.compressorLevelDbL = inputDb[0];
    out.compressorLevelDbR = inputDb[1];
    out.compressorDetectionDb = keyDb;
    out.compressorGainReductionDb = duckDb;
    out.scDuckedDbL = outputDb[0];
    out.scDuckedDbR = outputDb[1];
    return true;
}
