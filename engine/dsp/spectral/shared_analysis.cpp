/*
 * Three caches of copied results, for spectra, peak lists and envelopes, each a ring of slots with
 * its own write cursor. A fetch scans the keys and copies out the first match; a store overwrites
 * the slot at the cursor without looking for an equal key, so callers fetch first. Nothing here
 * locks.
 */
#include "engine/dsp/spectral/shared_analysis.h"

#include <algorithm>

void SharedAnalysis::configure(int spectrumFloats, int slots, int maxPeaks) {
    floats = spectrumFloats;
    keys.assign(size_t(std::max(slots, 1)), Key{});
    spectra.assign(keys.size() * size_t(floats), 0.0f);
    peakCapacity = std::max(maxPeaks, 0);
    peakKeys.assign(keys.size(), PeakKey{});
    peakBins.assign(peakKeys.size() * size_t(peakCapacity), 0.0f);
    envelopeKeys.assign(keys.size(), EnvelopeKey{});
    // envelopeFloats() is derived from floats, which therefore has to be set first: 2048 floats
    // give 1026 per envelope.
    envelopes.assign(envelopeKeys.size() * size_t(envelopeFloats()), 0.0f);
    clear();
}

// Emptying the keys is enough to make the old values unreachable. A stream that restarts at
// position 0 needs this, or its new frames would match old ones.
void SharedAnalysis::clear() {
    std::fill(keys.begin(), keys.end(), Key{});
    std::fill(peakKeys.begin(), peakKeys.end(), PeakKey{});
    std::fill(envelopeKeys.begin(), envelopeKeys.end(), EnvelopeKey{});
    next = 0;
    nextPeaks = 0;
    nextEnvelope = 0;
}

bool SharedAnalysis::fetch(uint64_t frameEnd, int channel, float* dest) const {
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].channel != channel || keys[i].frameEnd != frameEnd) continue;
        const float* src = spectra.data() + i * size_t(floats);
        std::copy(src, src + floats, dest);
        return true;
    }
    return false;
}

void SharedAnalysis::store(uint64_t frameEnd, int channel, const float* src) {
    if (keys.empty()) return;
    keys[next] = Key{frameEnd, channel};
    std::copy(src, src + floats, spectra.data() + next * size_t(floats));
    // With 3 slots the cursor runs 0, 1, 2, 0, so the fourth store replaces the first.
    next = (next + 1) % keys.size();
}

int SharedAnalysis::fetchPeaks(uint64_t frameEnd, uint64_t previousEnd, float* dest) const {
    for (size_t i = 0; i < peakKeys.size(); ++i) {
        const PeakKey& k = peakKeys[i];
        // A count of 0 is a held, empty list and is returned as such; only negative counts mark
        // free slots.
        if (k.count < 0 || k.frameEnd != frameEnd || k.previousEnd != previousEnd) continue;
        const float* src = peakBins.data() + i * size_t(peakCapacity);
        std::copy(src, src + k.count, dest);
        return k.count;
    }
    return -1;
}

void SharedAnalysis::storePeaks(uint64_t frameEnd, uint64_t previousEnd, const float* bins, int count) {
    // A list that is too long is dropped whole, since copying it would run into the next slot.
    if (peakKeys.empty() || count < 0 || count > peakCapacity) return;
    peakKeys[nextPeaks] = PeakKey{frameEnd, previousEnd, count};
    std::copy(bins, bins + count, peakBins.data() + nextPeaks * size_t(peakCapacity));
    nextPeaks = (nextPeaks + 1) % peakKeys.size();
}

bool SharedAnalysis::fetchEnvelope(uint64_t frameEnd, float baseBin, float* dest) const {
    const size_t n = size_t(envelopeFloats());
    for (size_t i = 0; i < envelopeKeys.size(); ++i) {
        const EnvelopeKey& k = envelopeKeys[i];
        // baseBin must match exactly, with no tolerance.
        if (!k.held || k.frameEnd != frameEnd || k.baseBin != baseBin) continue;
        const float* src = envelopes.data() + i * n;
        std::copy(src, src + n, dest);
        return true;
    }
    return false;
}

void SharedAnalysis::storeEnvelope(uint64_t frameEnd, float baseBin, const float* envelope) {
    if (envelopeKeys.empty()) return;
    const size_t n = size_t(envelopeFloats());
    envelopeKeys[nextEnvelope] = EnvelopeKey{frameEnd, baseBin, true};
    std::copy(envelope, envelope + n, envelopes.data() + nextEnvelope * n);
    nextEnvelope = (nextEnvelope + 1) % envelopeKeys.size();
}
