/*
 * Tracks the pitch of channel 0 and works out how many semitones to shift it toward a scale note.
 * process cuts the buffer into blocks; each block first goes into a ring, where enough new samples
 * trigger detectPitch, which sets target. correction then glides toward target, and either
 * resynthesize or the embedded shifter renders the block. prepare must run first, since process
 * leaves the audio alone while the accumulators are empty, and a new sample rate resets the
 * tracking state.
 */
#include "engine/dsp/pitch/autotune_node.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/spectral/spectral_stretcher.h"

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr float kOff = 0.0005f;
constexpr int kHannSize = 4096;

constexpr uint8_t kScaleOffsets[7][12] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
    {0, 2, 4, 5, 7, 9, 11},
    {0, 2, 3, 5, 7, 8, 10},
    {0, 2, 3, 5, 7, 9, 10},
    {0, 2, 4, 5, 7, 9, 10},
    {0, 2, 4, 7, 9},
    {0, 2, 3, 5, 7, 8, 11},
};
constexpr int kScaleSizes[7] = {12, 7, 7, 7, 7, 5, 7};

}  // namespace

AutotuneNode::AutotuneNode(uint32_t id) : DspNode(id), shifter(id) {
    hann.resize(kHannSize);
    for (int n = 0; n < kHannSize; ++n) hann[size_t(n)] = float(0.5 - 0.5 * std::cos(2.0 * kPi * n / 4095.0));
    ring.assign(kRingSize, 0.0f);
    rebuildScaleMask();
}

void AutotuneNode::prepare(int sr) {
    signalAcc.assign(kRingSize, 0.0f);
    weightAcc.assign(kRingSize, 0.0f);
    // Only the first usable rate configures the shifter; later calls merely clear the
    // accumulators.
    if (shifter.sampleRate == 0 && sr >= 1) {
        shifter.sampleRate = uint32_t(sr);
        shifter.prepare(sr);
        // The embedded shifter keeps its stretchers to itself; a probe of the
        // same shape gives the same delay for aligning detection with it.
        SpectralStretcher probe;
        for (int q = 0; q < 4; ++q) {
            const int block = PitchShifterNode::qualityBlockSamples(q, sr);
            const int interval = block >> 2;
            probe.configure(1, block, interval, true, PitchShifterNode::qualityAnalysisSamples(q, sr));
            shifterAlignment[size_t(q)] = probe.inputLatency() + interval / 2;
        }
    }
}

void AutotuneNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kKey: key = choiceValue(v); break;
        case kScale: scale = choiceValue(v); break;
        case kRetune: retuneMs = v; break;
        case kStrength: strength = percentToUnit(v); break;
        case kMix: mix = percentToUnit(v); break;
        case kFormant: formant = v; break;
        case kReference: reference = v; break;
        case kQuality: quality = choiceValue(v); break;
        case kVoicing: voicing = percentToUnit(v); break;
        case kCharacter: character = choiceValue(v); break;
        case kHumanize: humanize = percentToUnit(v); break;
        default: break;
    }
}

int AutotuneNode::latencySamples(int sr) const {
    if (mix <= kOff || strength <= kOff) return 0;
    if (character == 1) return kResynthLatency;
    return shifter.latencySamples(sr);
}

void AutotuneNode::rebuildScaleMask() {
    mask.fill(false);
    if (scale < 1 || scale > 6) {
        mask.fill(true);
        return;
    }
    // With scale 1 and key 7 the offset 11 becomes (11 + 7) % 12 = 6, so notes wrap into one
    // octave.
    for (int i = 0; i < kScaleSizes[scale]; ++i) mask[size_t((kScaleOffsets[scale][i] + key) % 12)] = true;
}

int AutotuneNode::nearestScaleNote(float m) const {
    const int r = int(std::round(m));
    float best = 1e9f;
    int answer = r;
    // No scale has a gap wider than three semitones, so this window always holds a note. The
    // strict comparison keeps the lower of two equals: 61 in scale 1 with key 0 lies 1 from both
    // 60 and 62 and gives 60.
    for (int c = r - 3; c <= r + 3; ++c) {
        if (!mask[size_t(((c % 12) + 12) % 12)]) continue;
        const float distance = std::fabs(m - float(c));
        if (distance < best) {
            best = distance;
            answer = c;
        }
    }
    return answer;
}

void AutotuneNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr < 1 || signalAcc.empty()) return;
    if (sr != resetRate) {
        if (sr != int(sampleRate)) return;
        resetState(sr);
    }
    if (mix <= kOff || strength <= kOff) return;
    rebuildScaleMask();
    if (key != maskKey || scale != maskScale) {
        maskKey = key;
        maskScale = scale;
        // A note held from the old scale must not pull on the first choice in the new one.
        lastNote = kNoNote;
    }
    for (int done = 0; done < frames; done += kBlockFrames) {
        const int n = std::min(kBlockFrames, frames - done);
        processBlock(buf + size_t(done) * size_t(channels), n, channels, sr);
    }
}

void AutotuneNode::resetState(int sr) {
    resetRate = sr;
    std::fill(ring.begin(), ring.end(), 0.0f);
    writePos = 0;
    hopCounter = 0;
    written = 0;
    history = PitchHistory{};
    tracked = smoothed = inUse = 0.0f;
    trackedPeriod = 0;
    target = correction = 0.0f;
    lastNote = kNoNote;
    resetCharacter = character;
    analysisMark = synthesisMark = 0.0;
    periodInUse = 256.0f;
    pitchRatio = formantRatio = 1.0f;
    resetResynthesisOutput();
}

void AutotuneNode::resetResynthesisOutput() {
    active = false;
    coverage = 0.0f;
    std::fill(signalAcc.begin(), signalAcc.end(), 0.0f);
    std::fill(weightAcc.begin(), weightAcc.end(), 0.0f);
}

void AutotuneNode::processBlock(float* buf, int n, int channels, int sr) {
    for (int i = 0; i < n; ++i) {
        // The block must be in the ring before rendering, because resynthesize counts back from
        // written, which includes it.
        ring[size_t(writePos)] = buf[size_t(i) * size_t(channels)];
        writePos = (writePos + 1) & (kRingSize - 1);
        ++written;
        if (++hopCounter == pitch_detector::kHop) {
            hopCounter = 0;
            detectPitch(sr);
        }
    }
    // Scaling by n makes the glide independent of block size: 64 frames at 48000 Hz with 20 ms
    // give 1 - exp(-64 / 960), about 0.065 of the remaining distance.
    const float alpha = retuneMs <= 0.5f ? 1.0f : 1.0f - std::exp(-float(n) / (retuneMs * 0.001f * float(sr)));
    correction += (target - correction) * alpha;
    if (std::fabs(correction) < 1e-7f) correction = 0.0f;

    if (character != resetCharacter) {
        resetCharacter = character;
        resetResynthesisOutput();
    }
    if (character == 1) {
        resynthesize(buf, n, channels, sr);
        return;
    }
    shifter.setParameter(PitchShifterNode::kPitch, correction);
    shifter.setParameter(PitchShifterNode::kFormant, formant);
    shifter.setParameter(PitchShifterNode::kMix, mix * 100.0f);
    shifter.setParameter(PitchShifterNode::kQuality, float(quality));
    const float hint = std::exp2(correction / 12.0f) * inUse;
    shifter.setFundamentalHintHz(inUse > 0.0f && std::isfinite(hint) && hint > 0.0f ? hint : 0.0f);
    shifter.process(buf, n, channels, sr);
    rejectedSamples += shifter.rejectedSamples - shifterRejectedSeen;
    shifterRejectedSeen = shifter.rejectedSamples;
}

int AutotuneNode::alignmentOffset() const {
    if (character == 1) return 0;
    const int a = shifterAlignment[size_t(std::clamp(quality, 0, 3))];
    const int period = trackedPeriod < 1 ? 424 : trackedPeriod;
    return std::max(a - (period + 800) / 2, 0);
}

void AutotuneNode::detectPitch(int sr) {
    using namespace pitch_detector;
    const float rms = assemblePitchFrame(ring.data(), kRingSize, writePos, alignmentOffset(), frame.data());
    float confidence = 0.0f;
    const float period = estimatePitchYin(frame.data(), kWindow, kMinLag, kMaxLag, kThreshold, scratch.data(), confidence);
    const float f0 = period > 0.0f ? float(sr) / period : 0.0f;
    const float lower = character == 1 ? float(sr) / 600.0f : 60.0f;
    // The default voicing of 0.6 asks for a confidence of 0.51. Character 1 at 48000 Hz rejects
    // anything below 80 Hz, where a period would exceed the 600 samples that resynthPeriod allows.
    const bool counts = confidence >= 0.85f * std::min(voicing, 0.9f) && rms > 0.0008f && f0 >= lower && f0 <= 1100.0f;
    if (!counts) {
        voiced = false;
        tracked = smoothed = inUse = 0.0f;
        trackedPeriod = 0;
        // correction is left to glide back to zero, which avoids a jump when the voice stops.
        target = 0.0f;
        return;
    }
    voiced = true;
    tracked = smoothPitchMedian5(f0, history, tracked);
    trackedPeriod = int(std::round(float(sr) / tracked));

    // Low voices get a steadier period: their periods span many detector hops.
    const float fc = float(sr) / 600.0f;
    // At 48000 Hz fc is 80: from 100 Hz up w is 0 and the pitch is used as tracked, at 90 Hz it is
    // 0.425, and from 80 Hz down it is 0.85.
    const float w = 0.85f * std::clamp((1.25f * fc - tracked) / (0.25f * fc), 0.0f, 1.0f);
    smoothed = smoothed > 0.0f ? (1.0f - w) * tracked + w * smoothed : tracked;
    resynthPeriod = std::clamp(float(sr) / smoothed, 48.0f, 600.0f);
    inUse = character == 1 ? smoothed : tracked;

    const float midi = 12.0f * std::log2(inUse / reference) + 69.0f;
    int note = nearestScaleNote(midi);
    // Stay on the last note until another is nearer by at least 0.18 semitone: at 60.55 between 60
    // and 61 the difference is 0.10 and 60 holds, at 60.6 it is 0.20 and 61 wins. The first test
    // rules out kNoNote, and the mask test a note outside the scale.
    if (lastNote >= -99999 && lastNote != note && mask[size_t(((lastNote % 12) + 12) % 12)] &&
        (std::fabs(midi - float(lastNote)) - std::fabs(midi - float(note))) < 0.18f)
        note = lastNote;
    lastNote = note;
    float h = 0.0f;
    applyHumanize(sr, h);
    target = (float(note) - midi + h) * strength;
}

void AutotuneNode::applyHumanize(int sr, float& semitones) {
    if (humanize <= 0.0f) {
        wander = 0.0f;
        semitones = 0.0f;
        return;
    }
    // This xorshift generator never leaves zero, so randomState must start nonzero.
    uint32_t x = randomState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    randomState = x;
    const float s = float(int32_t(x)) * 4.656613e-10f;
    wander = std::clamp(0.992f * wander + 0.12f * s, -1.0f, 1.0f);
    // Runs once per voiced detection; at 256 samples apart, 1408 / 256 gives a 5.5 Hz vibrato at
    // any sample rate.
    vibratoPhase += 1408.0f / float(sr);
    if (vibratoPhase >= 1.0f) vibratoPhase -= 1.0f;
    semitones = (0.35f * std::sin(float(2.0 * kPi) * vibratoPhase) + 0.15f * wander) * humanize;
}
