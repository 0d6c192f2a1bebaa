/*
 * Equalises audio with bells and shelves whose gain dips while a second signal, the key, is loud
 * near their frequency. feedSidechain() copies the key, and process() turns it into a spectrum on
 * every third block. At the start of each block updateDucks() moves each band's duck between 0 and
 * 1 from the latest spectrum, so a new key acts from the block after its analysis. The duck times
 * the band's depth is added to its gain as the target the filter glides to.
 */
#include "engine/dsp/eq/sidechain_eq_node.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/dsp/eq/trusted_sample.h"

namespace {
constexpr float kGlideSeconds = 0.01f;  // quicker than the plain EQ, so dips follow the key
constexpr float kMinTimeSeconds = 0.0001f;
constexpr float kMinRangeDb = 1.0f;
constexpr float kDuckFloor = 1e-8f;  // below it a duck has released fully

// Parameter ranges of indices 1 to 4; NaN becomes the maximum, as for every
// node's parameters.
struct Range {
    float lo, hi;
};
constexpr Range kAttackMs{1.0f, 200.0f}, kReleaseMs{20.0f, 2000.0f}, kThresholdDb{-60.0f, 0.0f}, kRangeDb{3.0f, 40.0f};

float clampTo(float value, Range r) { return clampBandValue(value, r.lo, r.hi); }

// Bells and shelves only; any other shape becomes a bell.
EqBandType dippableType(int requested) {
    return (requested == 1 || requested == 2) ? EqBandType(requested) : EqBandType::Bell;
}
}  // namespace

SidechainEqNode::SidechainEqNode(uint32_t id) : DspNode(id) {
    // Logarithms make keyLevelNear() compare frequencies by ratio, matching the even spacing of
    // the analysis bands.
    for (int k = 0; k < kSpectrumBands; ++k) logFrequencies[size_t(k)] = std::log(bandSpectrumFrequency(k));
    // At the floor no threshold is exceeded, as the lowest is -60 dB, so nothing dips before the
    // first key analysis.
    keySpectrumDb.fill(kSpectrumFloorDb);
}

void SidechainEqNode::setParameter(int index, float value) {
    switch (index) {
        case kSource:
            // Whole channels, truncated; NaN and anything outside 0..15 is no source.
            if (value >= 0.0f && value < float(kSourceLimit)) {
                source = int(value);
            } else {
                source = kNoSource;
                // A later source must be fed before it can dip anything. The ducks drop to 0
                // without a release, but the filters still glide back.
                keyReceived = false;
                for (SidechainEqBand& b : bands) b.duck = 0.0f;
            }
            break;
        case kAttack: attackMs = clampTo(value, kAttackMs); break;
        case kRelease: releaseMs = clampTo(value, kReleaseMs); break;
        case kThreshold: thresholdDb = clampTo(value, kThresholdDb); break;
        case kRange: rangeDb = clampTo(value, kRangeDb); break;
        case kAfterPersona: afterPersona = value > 0.5f; break;
        default: break;
    }
}

SidechainEqBand* SidechainEqNode::findBand(int bandId) {
    return findBandWithId(bands.data(), bands.data() + count, bandId);
}

void SidechainEqNode::setBand(int bandId, int bandType, float frequency, float gainDb, float Q) {
    SidechainEqBand* band = findBand(bandId);
    const bool fresh = !band;
    if (fresh) {
        if (count >= kMaxBands) return;
        // The slot may hold a removed band's values, because removeBand() only lowers the count.
        band = &bands[size_t(count++)];
        *band = SidechainEqBand{};  // undipped
        band->id = bandId;
    }
    storeBandSettings(*band, fresh, dippableType(bandType), frequency, gainDb, Q, kRanges);
}

void SidechainEqNode::removeBand(int bandId) {
    SidechainEqBand* band = findBand(bandId);
    if (!band) return;
    SidechainEqBand* end = bands.data() + count;
    // Closing the gap keeps the order in which bands are applied, and each filter's state moves
    // with its band.
    std::move(band + 1, end, band);
    --count;
}

void SidechainEqNode::setBandParam(int bandId, int which, float value) {
    SidechainEqBand* band = findBand(bandId);
    if (!band || editBandSetting(*band, which, value, kRanges, dippableType)) return;
    // Setting 4, the depth, is handled here when editBandSetting() returns false. A NaN becomes
    // kMaxDepthDb.
    if (which == 4) band->depthDb = clampBandValue(value, kMinDepthDb, kMaxDepthDb);
}

void SidechainEqNode::setBandEnabled(int bandId, bool enabled) {
    SidechainEqBand* band = findBand(bandId);
    // updateDucks() also runs for disabled bands, so without this a band could come back already
    // dipped.
    if (band && switchBand(*band, enabled) && enabled) band->duck = 0.0f;
}

void SidechainEqNode::feedSidechain(const float* ring, int ringLength, int writeIndex) {
    if (!ring || ringLength <= 0) return;
    const int n = std::min(ringLength, kSpectrumLength);
    // The newest n samples, oldest first; 64-bit so that no write index overflows.
    const int64_t length = ringLength;
    // writeIndex is one past the newest sample. With a ring of 4096, index 100 and n = 1024, the
    // remainder is -924 and start is 3172: the loop reads 3172 to 4095, then 0 to 99.
    const int64_t start = ((int64_t(writeIndex) - n) % length + length) % length;
    for (int i = 0; i < n; ++i) {
        const float x = ring[size_t((start + i) % length)];
        key[size_t(i)] = std::isfinite(x) ? x : 0.0f;
    }
    std::fill(key.begin() + n, key.end(), 0.0f);
    keyReceived = true;
}

float SidechainEqNode::keyLevelNear(float frequency) const {
    const float target = std::log(std::max(frequency, 1.0f));
    int nearest = 0;
    for (int k = 1; k < kSpectrumBands; ++k)
        if (std::fabs(target - logFrequencies[size_t(k)]) < std::fabs(target - logFrequencies[size_t(nearest)]))
            nearest = k;
    // The loudest of the nearest band and its neighbours counts, so a key slightly off the band's
    // frequency still dips it. 1000 Hz lands on band 18, about 1104 Hz, and bands 17 to 19 are
    // compared.
    float level = keySpectrumDb[size_t(nearest)];
    if (nearest > 0) level = std::max(level, keySpectrumDb[size_t(nearest - 1)]);
    if (nearest < kSpectrumBands - 1) level = std::max(level, keySpectrumDb[size_t(nearest + 1)]);
    return level;
}

void SidechainEqNode::updateDucks(int frames, int sr) {
    const float blockSeconds = float(frames) / float(sr);
    // The duck moves once per block, so its factor comes from the block's duration and the timing
    // holds for any block size. A 10 ms block with a 10 ms attack gives 0.37, closing 63% of the
    // gap.
    const float attack = std::exp(-blockSeconds / std::max(attackMs * 0.001f, kMinTimeSeconds));
    const float release = std::exp(-blockSeconds / std::max(releaseMs * 0.001f, kMinTimeSeconds));
    const bool keyed = source != kNoSource && keyReceived;
    for (int i = 0; i < count; ++i) {
        SidechainEqBand& b = bands[size_t(i)];
        float x = 0.0f;
        if (keyed && b.depthDb < 0.0f) {
            // The dip grows linearly over rangeDb above the threshold: a level of -20 dB,
            // threshold -30 and range 20 give 0.5. The smoothed frequency is used because that is
            // where the filter is now.
            x = std::clamp((keyLevelNear(b.filter.smoothedFrequency) - thresholdDb) / std::max(rangeDb, kMinRangeDb),
                           0.0f, 1.0f);
            if (!std::isfinite(x)) x = 0.0f;
        }
        b.duck += (x - b.duck) * (1.0f - (x > b.duck ? attack : release));
        if (!std::isfinite(b.duck) || b.duck < kDuckFloor) b.duck = 0.0f;
    }
}

void SidechainEqNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1) return;
    if (designRate != sr) {
        // The coefficients depend on the rate, so they must be redesigned even if no setting
        // moved.
        for (SidechainEqBand& b : bands) b.filter.designed = false;
        designRate = sr;
    }
    if (count > 0) updateDucks(frames, sr);
    const float step = 1.0f - std::exp(-1.0f / (kGlideSeconds * float(sr)));
    const bool stereo = channels >= 2;
    for (int i = 0; i < frames; ++i) {
        float* frame = buf + size_t(i) * size_t(channels);
        float left = trustedSample(frame[0], rejectedSamples);
        float right = stereo ? trustedSample(frame[1], rejectedSamples) : left;
        input.push(stereo ? (left + right) * 0.5f : left);
        for (int j = 0; j < count; ++j) {
            SidechainEqBand& b = bands[size_t(j)];
            if (!b.enabled) continue;
            // With gain 3 dB, depth -12 dB and duck 0.5 the target is -3 dB. Gliding on each
            // sample smooths the steps the duck makes between blocks.
            b.filter.glide(b.bandType, b.frequency, b.gainDb + b.duck * b.depthDb, b.q, step, float(sr));
            left = b.filter.run(0, left);
            if (stereo) right = b.filter.run(1, right);
        }
        frame[0] = left;
        if (stereo) frame[1] = right;
    }
    for (int j = 0; j < count; ++j) bands[size_t(j)].filter.recoverState();
    // The key is analysed only after a refresh, because analyseOther() uses the rate of the last
    // one. In between, the ducks keep following the previous key spectrum.
    if (!input.refresh(sr, true)) return;
    if (source != kNoSource && keyReceived)
        input.analyseOther(key, 0, true, keySpectrumDb);
    else
        keySpectrumDb.fill(kSpectrumFloorDb);
}

bool SidechainEqNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    out.scSource = source;
    std::copy(input.levelsDb.begin(), input.levelsDb.end(), out.eqSpectrumDb);
    std::copy(keySpectrumDb.begin(), keySpectrumDb.end(), out.scSpectrumDb);
    out.scBandDuckCount = count;
    // Reports the dip alone in dB, without the band's own gain; entries from count onwards are not
    // written.
    for (int i = 0; i < count; ++i) out.scBandDuckDb[i] = bands[size_t(i)].duck * bands[size_t(i)].depthDb;
    return true;
}
