/*
 * Measures loudness by filtering audio, summing its squares into fixed-length blocks and storing
 * each block's mean power in a ring. Routes, outputs and voice/other pairs each have a feed for
 * audio, a way to account for silence, and a function that closes a full block. Readers average
 * the blocks behind the ring index, some with an absolute gate and then a relative one. Audio and
 * silence must together cover all the time that passes, since blocks are counted in frames.
 */
#include "engine/core/meters/loudness_meters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// These 1024 zeros serve as 512 interleaved stereo frames, so kSilenceFrames must not be larger
// than that.
const float kSilenceBlock[1024] = {};

namespace {
constexpr double kGateLufs = -70.0;
constexpr double kPowerFloor = 1e-14;
constexpr uint32_t kCorrelationFrames = 48000;

// A block with a non-finite power is stored as silence, so that it cannot spoil each window it
// falls into.
float storedPower(double power) noexcept {
    const float p = float(power);
    return std::isfinite(p) ? p : 0.0f;
}

// The index names the slot written next, so going back n slots finds the oldest of the last n
// blocks. With size 10, index 2 and back 4 the start is 8. Adding size first keeps the unsigned
// subtraction from wrapping, and going back a full ring lands on the index itself.
uint32_t ringStart(uint32_t index, uint32_t back, uint32_t size) noexcept {
    return (index + size - back % size) % size;
}

// Mean power of w blocks starting at `start` in the ring.
template <class Block>
double windowPower(const Block* blocks, uint32_t size, uint32_t start, uint32_t w) noexcept {
    double sum = 0.0;
    for (uint32_t k = 0; k < w; ++k) sum += double(float(blocks[(start + k) % size]));
    return sum / double(w);
}

// The absolute gate as a power: L(m) >= -70 without a logarithm per window.
const double kGatePower = std::pow(10.0, (kGateLufs + 0.691) / 10.0);

// The gate power is about 1.17e-7. A NaN fails both comparisons and so does not pass.
bool passesAbsoluteGate(double m) noexcept { return m > kPowerFloor && m >= kGatePower; }

// The inverse of loudnessOf, so that gates can be compared as powers.
double powerOf(double lufs) noexcept { return std::pow(10.0, (lufs + 0.691) / 10.0); }

// Relative gate of a set of windows: L(mean of those passing the absolute gate) - 10, or NaN when none passes.
template <class Window>
double relativeGate(uint32_t windows, Window windowAt) noexcept {
    double sum = 0.0;
    uint32_t passing = 0;
    for (uint32_t j = 0; j < windows; ++j) {
        const double m = windowAt(j);
        if (passesAbsoluteGate(m)) {
            sum += m;
            ++passing;
        }
    }
    if (passing == 0) return std::nan("");
    // The mean is taken over powers, not over loudness values, and the gate then lies 10 LU below
    // it.
    return double(loudnessOf(sum / passing)) - 10.0;
}
}  // namespace

float loudnessOf(double power) noexcept {
    // Written as a negated comparison so that NaN is caught here too, along with zero and negative
    // powers that have no logarithm.
    if (!(power > kPowerFloor)) return kNoLoudness;
    return float(10.0 * std::log10(power) - 0.691);
}

template <class Block>
float meanLoudness(const Block* blocks, uint32_t size, uint32_t index, uint32_t n) noexcept {
    if (n < 1 || size == 0) return kNoLoudness;
    n = std::min(n, size);
    return loudnessOf(windowPower(blocks, size, ringStart(index, n, size), n));
}

template <class Block>
float gatedLoudness(const Block* blocks, uint32_t count, uint32_t size, uint32_t index, uint32_t w) noexcept {
    if (w < 1 || count < w || size == 0) return kNoLoudness;
    count = std::min(count, size);
    // Windows overlap, each starting one block after the last: 30 blocks with w = 4 give 27
    // windows.
    const uint32_t windows = count - w + 1;
    // Window 0 is the oldest. Each power is worked out again in the second pass, which spares a
    // buffer for them.
    auto windowAt = [&](uint32_t j) { return windowPower(blocks, size, ringStart(index, count - j, size), w); };
    const double relative = relativeGate(windows, windowAt);
    if (std::isnan(relative)) return kNoLoudness;
    // One window at -20 LUFS and one at -40 average to about -22.97, which puts the gate at
    // -32.97. The quiet window drops out and the result is -20.
    const double relativePower = powerOf(relative);
    double sum = 0.0;
    uint32_t passing = 0;
    for (uint32_t j = 0; j < windows; ++j) {
        const double m = windowAt(j);
        if (passesAbsoluteGate(m) && m >= relativePower) {
            sum += m;
            ++passing;
        }
    }
    return passing ? loudnessOf(sum / passing) : kNoLoudness;
}

// The template bodies live in this file, so other files can link only against the block types
// instantiated here. A new block type needs its own lines.
template float meanLoudness<float>(const float*, uint32_t, uint32_t, uint32_t) noexcept;
template float meanLoudness<RelaxedValue<float>>(const RelaxedValue<float>*, uint32_t, uint32_t, uint32_t) noexcept;
template float gatedLoudness<float>(const float*, uint32_t, uint32_t, uint32_t, uint32_t) noexcept;
template float gatedLoudness<RelaxedValue<float>>(const RelaxedValue<float>*, uint32_t, uint32_t, uint32_t,
                                                  uint32_t) noexcept;

namespace {
template <size_t n>
bool filtersAtRest(const std::array<KWeighting, n>& filters) noexcept {
    for (const KWeighting& k : filters)
        if (!k.atRest()) return false;
    return true;
}

// The index and count move on before the short-term value is computed, because meanLoudness looks
// at the blocks behind the index and would otherwise miss the one just stored.
void closeRouteBlock(RouteLoudness& route) noexcept {
    route.blocks[route.index] = storedPower(route.blockSum / kLoudnessBlockFrames);
    route.index = (route.index + 1) % RouteLoudness::kBlocks;
    route.count = std::min(route.count + 1, RouteLoudness::kBlocks);
    route.blockSum = 0.0;
    route.blockFrames = 0;
    for (KWeighting& k : route.filter) k.healIfNotFinite();
    route.shortTermLufs = meanLoudness(route.blocks.data(), RouteLoudness::kBlocks, route.index, route.count);
}
}  // namespace

void feedRouteLoudness(RouteLoudness& route, const float* stereoSamples, uint32_t frames) noexcept {
    // Counts what the route got in this pass, for settleRouteLoudness to work out how much is
    // missing.
    route.framesFed += frames;
    for (uint32_t f = 0; f < frames; ++f) {
        const float l = route.filter[0].process(stereoSamples[2 * f]);
        const float r = route.filter[1].process(stereoSamples[2 * f + 1]);
        route.blockSum += double(l) * l + double(r) * r;
        if (++route.blockFrames >= kLoudnessBlockFrames) closeRouteBlock(route);
    }
}

// Called after a pass's feeds to fill the rest with silence, which keeps the route's blocks in
// step with time. A pass of 480 frames with 320 fed leaves 160 to add; a route fed in full gets
// none.
void settleRouteLoudness(RouteLoudness& route, uint32_t passFrames) noexcept {
    uint32_t silence = passFrames > route.framesFed ? passFrames - route.framesFed : 0;
    route.framesFed = 0;
    // Most routes are silent most of the time: once their filters have come
    // to rest, silence only moves the block on.
    while (silence > 0 && filtersAtRest(route.filter)) {
        // Stops at the block's end, so that each block closes with exactly its number of frames.
        // The sum stays as it is, since silence through a resting filter adds nothing.
        const uint32_t n = std::min(silence, kLoudnessBlockFrames - route.blockFrames);
        route.blockFrames += n;
        silence -= n;
        if (route.blockFrames >= kLoudnessBlockFrames) closeRouteBlock(route);
    }
    while (silence > 0) {
        const uint32_t n = std::min(silence, kSilenceFrames);
        // The filters still ring, so real zeros have to run through them and their tail is
        // measured.
        feedRouteLoudness(route, kSilenceBlock, n);
        silence -= n;
    }
    // Feeding the silence raised the count again; left standing, it would shorten the next pass's
    // silence.
    route.framesFed = 0;
}

namespace {
void closeCorrelationSecond(OutputLoudness& s) noexcept {
    // Equal sides give 1, opposite ones -1. Silence would divide zero by zero, so it is reported
    // as 1.
    const double d = std::sqrt(s.sumLL * s.sumRR);
    s.correlation = d > 1e-12 ? float(s.sumLR / d) : 1.0f;
    s.sumLR = s.sumLL = s.sumRR = 0.0;
    s.corrFrames = 0;
}

void closeOutputBlock(OutputLoudness& s) noexcept {
    constexpr uint32_t kRingSize = OutputLoudness::kRing;
    s.kBlocks[s.kIndex] = storedPower(s.kSum / kLoudnessBlockFrames);
    s.kIndex = (s.kIndex + 1) % kRingSize;
    s.shortCount = std::min(s.shortCount + 1, kRingSize);
    s.rollingCount = std::min(s.rollingCount + 1, kRingSize);
    // The raw power is divided by both channels and is a mean per sample, while the filtered power
    // above stays the sum of the two sides.
    s.rawBlocks[s.rawIndex] = storedPower(s.rawSum / (2.0 * kLoudnessBlockFrames));
    s.rawIndex = (s.rawIndex + 1) % OutputLoudness::kRawRing;
    s.rawCount = std::min(s.rawCount + 1, OutputLoudness::kRawRing);
    // Each new block completes a window of four, which adds one entry to the histogram if it
    // passes the absolute gate. Until four blocks exist there is no full window to enter.
    if (s.shortCount >= 4) {
        const double m = windowPower(s.kBlocks.data(), kRingSize, ringStart(s.kIndex, 4, kRingSize), 4);
        const float lufs = loudnessOf(m);
        if (m > kPowerFloor && lufs >= kGateLufs) {
            // Bins are 0.1 LU wide from -70 up: -69.75 gives 2.5 and lands in bin 2, whose centre
            // is -69.75 again. Louder values than the range holds go into the last bin.
            const int bin = std::clamp(int((lufs + 70.0f) / 0.1f), 0, int(OutputLoudness::kBins) - 1);
            s.histogram[bin] = s.histogram[bin] + 1;
            s.histogramTotal = s.histogramTotal + 1;
        }
    }
    s.kSum = 0.0;
    s.rawSum = 0.0;
    s.blockFrames = 0;
    for (KWeighting& k : s.filter) k.healIfNotFinite();
    // Checked with each block rather than once a second, so a bad sample costs only the second
    // under way. The last finished correlation stays.
    if (!std::isfinite(s.sumLR + s.sumLL + s.sumRR)) {
        s.sumLR = s.sumLL = s.sumRR = 0.0;
        s.corrFrames = 0;
    }
}
}  // namespace

void feedOutputLoudness(OutputLoudness& s, const float* samples, uint32_t sampleCount, uint32_t channels,
                        float gain) noexcept {
    if (!samples || channels < 1 || sampleCount == 0) return;
    if (!std::isfinite(gain)) gain = 0.0f;
    const uint32_t frames = sampleCount / channels;
    for (uint32_t f = 0; f < frames; ++f) {
        const float* frame = samples + size_t(f) * channels;
        const float l = gain * frame[0];
        // Mono counts as two equal sides, which makes its correlation 1.
        const float r = channels >= 2 ? gain * frame[1] : l;
        const float kl = s.filter[0].process(l);
        const float kr = s.filter[1].process(r);
        s.kSum += double(kl) * kl + double(kr) * kr;
        s.rawSum += double(l) * l + double(r) * r;
        s.sumLR += double(l) * r;
        s.sumLL += double(l) * l;
        s.sumRR += double(r) * r;
        // Correlation seconds and loudness blocks fill by separate counters, so either can close
        // without the other.
        if (++s.corrFrames >= kCorrelationFrames) closeCorrelationSecond(s);
        if (++s.blockFrames >= kLoudnessBlockFrames) closeOutputBlock(s);
    }
}

void feedOutputSilence(OutputLoudness& s, uint32_t frames) noexcept {
    while (frames > 0 && filtersAtRest(s.filter)) {
        // The step ends at whichever comes first, the end of the silence, of the block or of the
        // correlation second, so neither counter overshoots.
        const uint32_t n = std::min({frames, kLoudnessBlockFrames - s.blockFrames, kCorrelationFrames - s.corrFrames});
        s.blockFrames += n;
        s.corrFrames += n;
        frames -= n;
        if (s.corrFrames >= kCorrelationFrames) closeCorrelationSecond(s);
        if (s.blockFrames >= kLoudnessBlockFrames) closeOutputBlock(s);
    }
    while (frames > 0) {
        const uint32_t n = std::min(frames, kSilenceFrames);
        feedOutputLoudness(s, kSilenceBlock, n * 2, 2, 1.0f);
        frames -= n;
    }
}

namespace {
float integratedFromHistogram(const OutputLoudness& s) noexcept {
    const uint64_t total = s.histogramTotal;
    if (total == 0) return kNoLoudness;
    std::array<uint32_t, OutputLoudness::kBins> hist;
    // Both passes below work on this copy, so that entries added meanwhile cannot make the gate
    // and the sum use different counts.
    for (uint32_t i = 0; i < OutputLoudness::kBins; ++i) hist[i] = s.histogram[i];
    auto centre = [](uint32_t i) { return -70.0 + (i + 0.5) * 0.1; };
    auto power = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); };
    double weighted = 0.0;
    for (uint32_t i = 0; i < OutputLoudness::kBins; ++i) weighted += double(hist[i]) * power(centre(i));
    const float relative = loudnessOf(weighted / double(total)) - 10.0f;
    double q = 0.0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < OutputLoudness::kBins; ++i) {
        // A bin is kept or dropped whole, by its centre, which makes the gate exact only to the
        // bin width.
        if (centre(i) < relative || hist[i] == 0) continue;
        q += double(hist[i]) * power(centre(i));
        n += hist[i];
    }
    return n ? loudnessOf(q / double(n)) : kNoLoudness;
}

// The quietest unfiltered block in the ring is the noise floor: a smallest power of 1e-6 reads as
// -60 dB. A block of digital silence leaves no floor to report.
float noiseFloorOf(const OutputLoudness& s) noexcept {
    const uint32_t count = s.rawCount;
    if (count < 1) return kNoNoiseFloor;
    const uint32_t size = OutputLoudness::kRawRing;
    const uint32_t start = ringStart(s.rawIndex, count, size);
    float smallest = 1e30f;
    for (uint32_t k = 0; k < count; ++k) smallest = std::min(smallest, float(s.rawBlocks[(start + k) % size]));
    return smallest > 1e-14f ? float(10.0 * std::log10(double(smallest))) : kNoNoiseFloor;
}
}  // namespace

OutputLoudnessReading readOutputLoudness(const OutputLoudness& s) noexcept {
    OutputLoudnessReading r;
    // Loaded once, so that the short-term and rolling figures start from the same ring position.
    const uint32_t index = s.kIndex;
    const uint32_t shortCount = s.shortCount;
    const uint32_t rollingCount = s.rollingCount;
    // Ten blocks count as a second here, so the short-term value spans up to three seconds. Before
    // that it averages what there is, and shortFull stays false.
    r.shortTermLufs = meanLoudness(s.kBlocks.data(), OutputLoudness::kRing, index, std::min(shortCount, 30u));
    r.shortFull = shortCount >= 30;
    r.rollingLufs = gatedLoudness(s.kBlocks.data(), rollingCount, OutputLoudness::kRing, index, 4);
    r.rollingSeconds = int32_t(rollingCount / 10);
    r.rollingReady = rollingCount >= 30;
    r.integratedLufs = integratedFromHistogram(s);
    r.noiseFloorDb = noiseFloorOf(s);
    r.correlation = s.correlation;
    return r;
}

float readMomentaryLoudness(const OutputLoudness& s) noexcept {
    // The last four blocks, ungated, or fewer just after the start.
    return meanLoudness(s.kBlocks.data(), OutputLoudness::kRing, s.kIndex, std::min<uint32_t>(s.shortCount, 4));
}

namespace {
void closePairedBlock(PairedLoudness& s) noexcept {
    // Both powers go into the same slot under one index, so the reader can compare voice and other
    // over the same stretch of time.
    s.voiceBlocks[s.index] = storedPower(s.voiceSum / kLoudnessBlockFrames);
    s.otherBlocks[s.index] = storedPower(s.otherSum / kLoudnessBlockFrames);
    s.index = (s.index + 1) % PairedLoudness::kBlocks;
    s.count = std::min(s.count + 1, PairedLoudness::kBlocks);
    s.voiceSum = s.otherSum = 0.0;
    s.blockFrames = 0;
    for (KWeighting& k : s.filter) k.healIfNotFinite();
}
}  // namespace

void feedPairedLoudness(PairedLoudness& s, const float* voice, const float* other, uint32_t sampleCount,
                        uint32_t channels) noexcept {
    if (!voice || !other || channels < 1 || sampleCount == 0) return;
    const uint32_t frames = sampleCount / channels;
    for (uint32_t f = 0; f < frames; ++f) {
        // Both buffers are read at the same offset and must hold sampleCount samples in the same
        // channel layout.
        const size_t at = size_t(f) * channels;
        const float vl = voice[at], vr = channels >= 2 ? voice[at + 1] : vl;
        const float ol = other[at], orr = channels >= 2 ? other[at + 1] : ol;
        const float kvl = s.filter[0].process(vl), kvr = s.filter[1].process(vr);
        const float kol = s.filter[2].process(ol), kor = s.filter[3].process(orr);
        s.voiceSum += double(kvl) * kvl + double(kvr) * kvr;
        s.otherSum += double(kol) * kol + double(kor) * kor;
        if (++s.blockFrames >= kLoudnessBlockFrames) closePairedBlock(s);
    }
}

void feedPairedSilence(PairedLoudness& s, uint32_t frames) noexcept {
    // All four filters must be at rest, because one block counter serves both signals and neither
    // can skip ahead alone.
    while (frames > 0 && filtersAtRest(s.filter)) {
        const uint32_t n = std::min(frames, kLoudnessBlockFrames - s.blockFrames);
        s.blockFrames += n;
        frames -= n;
        if (s.blockFrames >= kLoudnessBlockFrames) closePairedBlock(s);
    }
    while (frames > 0) {
        const uint32_t n = std::min(frames, kSilenceFrames);
        feedPairedLoudness(s, kSilenceBlock, kSilenceBlock, n * 2, 2);
        frames -= n;
    }
}

PairedLoudnessReading readPairedLoudness(const PairedLoudness& s) noexcept {
    PairedLoudnessReading r;
    const uint32_t count = s.count;
    const uint32_t index = s.index;
    constexpr uint32_t size = PairedLoudness::kBlocks, w = 4;
    // With fewer than 30 blocks the reading is returned as constructed. The check also keeps the
    // unsigned window count below from wrapping.
    if (count < 30) return r;
    const uint32_t windows = count - w + 1;
    auto startOf = [&](uint32_t j) { return ringStart(index, count - j, size); };
    auto voiceOf = [&](uint32_t j) { return windowPower(s.voiceBlocks.data(), size, startOf(j), w); };
    const double relative = relativeGate(windows, voiceOf);
    if (std::isnan(relative)) return r;
    const double relativePower = powerOf(relative);
    double voiceSum = 0.0, otherSum = 0.0;
    uint32_t passing = 0;
    for (uint32_t j = 0; j < windows; ++j) {
        const double m = voiceOf(j);
        // The voice alone decides which windows count, and the other signal is measured in just
        // those. Its level is thus the one present while the voice is heard, not its average over
        // the pauses.
        if (!passesAbsoluteGate(m) || m < relativePower) continue;
        voiceSum += m;
        otherSum += windowPower(s.otherBlocks.data(), size, startOf(j), w);
        ++passing;
    }
    if (passing == 0) return r;
    r.voiceLufs = loudnessOf(voiceSum / passing);
    r.otherLufs = loudnessOf(otherSum / passing);
    r.valid = true;
    r.otherSilent = r.otherLufs < -70.0f;
    // A voice at -20 over others at -26 gives +6. When the others are below -70 the difference
    // would say nothing useful, so it is 0 and otherSilent tells the cases apart.
    r.balanceLu = r.otherSilent ? 0.0f : r.voiceLufs - r.otherLufs;
    return r;
}

