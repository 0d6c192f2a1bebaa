/*
 * Mixes three pitch-shifted voices into a delayed copy of the input, in place. prepare() sizes
 * separate mono and stereo stretcher sets, and resetVoices() picks one when the node starts or the
 * channel count changes. Each process() call first tracks the pitch over the whole block, then
 * updates every voice's transposition and pitch hint in driftVoices(), and last renders the block
 * in chunks. The tracked pitch steers only the hints, so losing it does not mute a voice.
 */
#include "engine/dsp/pitch/harmonizer_node.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kPi = 3.14159265358979f;
constexpr float kMaxVoiceMagnitude = 16.0f;
constexpr float kHeadroom = 0.8f;
constexpr float kMonoGain = 0.7071f;

// The odd multiplier and the XOR map different ids to different values. The one id that would give
// 0 gets a fixed seed, because the xorshift in driftVoices() can never leave 0.
uint32_t seedFromNodeId(uint32_t id) {
    const uint32_t s = (id * 0x9E3779B1u) ^ 0x51ED2701u;
    return s != 0 ? s : 0x07654321u;
}
}  // namespace

HarmonizerNode::HarmonizerNode(uint32_t id) : DspNode(id), randomState(seedFromNodeId(id)) {}

void HarmonizerNode::prepare(int sr) {
    // At 48 kHz the block is 1000 samples and the hop 250; rates below 12288 Hz use the 256-sample
    // minimum.
    const int block = std::max(sr / 48, 256);
    const int hop = block >> 2;
    int bound = 1;
    for (int i = 0; i < 2 * kVoices; ++i) {
        SpectralStretcher& s = stretchers[size_t(i)];
        s.configure(i < kVoices ? 1 : 2, block, hop, true);
        // The dry lines are sized for the longest latency in either set, so a later switch between
        // mono and stereo allocates nothing for them.
        bound = std::max(bound, s.inputLatency() + s.outputLatency());
    }
    for (int set = 0; set < 2; ++set) {
        SharedAnalysis& shared = analyses[size_t(set)];
        const int bands = stretchers[size_t(set * kVoices)].bands();
        shared.configure(2 * bands, kSharedFrames, bands / 2 + 1);
        for (int v = 0; v < kVoices; ++v) stretchers[size_t(set * kVoices + v)].shareAnalysis(&shared);
    }
    for (int c = 0; c < 2; ++c) {
        dryLines[size_t(c)].assign(size_t(bound), 0.0f);
        inputs[size_t(c)].assign(kChunkFrames, 0.0f);
        for (auto& out : outputs[size_t(c)]) out.assign(kChunkFrames, 0.0f);
    }
    pitchRing.assign(kPitchRingSize, 0.0f);
    frame.assign(pitch_detector::kFrameLength, 0.0f);
    scratch.assign(pitch_detector::kMaxLag + 1, 0.0f);
    // Makes the next process() call that gets past its checks run resetVoices(); until then
    // latencySamples() reports 0.
    configured = false;
}

void HarmonizerNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    // The chain relies on the enum order: intervals are 0 to 2 and levels 3 to 5, so index 4 sets
    // level[1].
    if (index <= kInterval3) {
        interval[size_t(index)] = v;
    } else if (index <= kLevel3) {
        level[size_t(index - kLevel1)] = percentToUnit(v);
    } else if (index == kSpread) {
        spread = percentToUnit(v);
    } else if (index == kHumanize) {
        humanize = percentToUnit(v);
    } else if (index == kMix) {
        mix = percentToUnit(v);
    }
}

int HarmonizerNode::latencySamples(int sr) const { return (configured && sr == configuredRate) ? latency : 0; }

// Equal-power pan: the squares of the two gains add up to 1. Spread 0.6 puts voice 0 at 18
// degrees, about 0.95 left and 0.31 right; voice 1 mirrors it and voice 2 stays in the centre.
void HarmonizerNode::panGains(int voice, float spreadUnit, float& left, float& right) {
    const float angles[kVoices] = {(1.0f - spreadUnit) * kPi / 4.0f, (1.0f + spreadUnit) * kPi / 4.0f, kPi / 4.0f};
    left = std::cos(angles[voice]);
    right = std::sin(angles[voice]);
}

// Restarts the set for n channels, which may hold old audio from before a switch between mono and
// stereo. The drift values and the random state are kept.
void HarmonizerNode::resetVoices(int n, int sr) {
    activeSet = &stretchers[n == 1 ? 0 : kVoices];
    for (int v = 0; v < kVoices; ++v) {
        SpectralStretcher& s = activeSet[v];
        s.reset();
        s.setFormantBase(150.0f / float(sr));
        s.setTransposeSemitones(interval[size_t(v)], 0.0f);
        s.setFormantSemitones(0.0f, true);
    }
    latency = activeSet[0].inputLatency() + activeSet[0].outputLatency();
    configuredRate = sr;
    configuredChannels = n;
    configured = true;
    std::fill(pitchRing.begin(), pitchRing.end(), 0.0f);
    pitchPos = 0;
    hopCounter = 0;
    // At 0, the next accepted estimate refills the median history instead of being compared with
    // old values.
    tracked = 0.0f;
    const size_t length = size_t(std::max(latency, 1));
    for (int c = 0; c < 2; ++c) {
        std::fill(dryLines[size_t(c)].begin(), dryLines[size_t(c)].begin() + long(length), 0.0f);
        dryPos[size_t(c)] = 0;
    }
}

void HarmonizerNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr != int(sampleRate) || dryLines[0].empty()) return;
    const int n = std::min(channels, 2);
    if (!configured || n != configuredChannels) resetVoices(n, sr);
    // Has to cover the whole block before the first chunk, because processChunk() overwrites buf
    // with the mix.
    for (int i = 0; i < frames; ++i) {
        const float x = buf[size_t(i) * size_t(channels)];
        pitchRing[size_t(pitchPos)] = std::isfinite(x) ? x : 0.0f;
        pitchPos = (pitchPos + 1) & (kPitchRingSize - 1);
        if (++hopCounter == pitch_detector::kHop) {
            hopCounter = 0;
            trackPitch(sr);
        }
    }
    driftVoices(sr);
    // The work buffers hold kChunkFrames, so 10000 frames run as 8192 and then 1808.
    for (int done = 0; done < frames; done += kChunkFrames) {
        const int k = std::min(kChunkFrames, frames - done);
        processChunk(buf + size_t(done) * size_t(channels), k, channels, n);
    }
}

void HarmonizerNode::trackPitch(int sr) {
    using namespace pitch_detector;
    const float rms = assemblePitchFrame(pitchRing.data(), kPitchRingSize, pitchPos, 0, frame.data());
    // A frame this quiet is never taken as voiced, whatever the detector
    // says: spare the difference function, the node's largest single cost in
    // pauses and in the silence a new chain is warmed up with.
    if (!(rms > 0.0008f)) {
        tracked = 0.0f;
        return;
    }
    float confidence = 0.0f;
    const float period = estimatePitchYin(frame.data(), kWindow, kMinLag, kMaxLag, kThreshold, scratch.data(), confidence);
    const float f0 = period > 0.0f ? float(sr) / period : 0.0f;
    // Confidence 0.51 means a normalised difference of at most 0.49. A frame that fails any test
    // clears the pitch at once rather than holding the last one.
    if (confidence >= 0.51f && rms > 0.0008f && f0 >= 60.0f && f0 <= 1100.0f)
        tracked = smoothPitchMedian5(f0, history, tracked);
    else
        tracked = 0.0f;
}

void HarmonizerNode::driftVoices(int sr) {
    for (int v = 0; v < kVoices; ++v) {
        uint32_t x = randomState;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        randomState = x;
        const float u = float(x & 0xFFFFFFu) / 16777215.0f;
        const float limit = 0.2f * humanize;
        float& d = drift[size_t(v)];
        // A random walk with a leak: steps of up to 0.04 semitone and a 5% pull towards 0.
        // Humanize 0.35 limits it to 0.07 semitone either way.
        d = std::clamp(d + 0.08f * (u - 0.5f) - 0.05f * d, -limit, limit);
        float& smooth = smoothedDrift[size_t(v)];
        smooth += (d - smooth) * 0.1f;
        const float semis = smooth + interval[size_t(v)];
        SpectralStretcher& s = activeSet[v];
        s.setTransposeSemitones(semis, 0.0f);
        // The voice's output pitch in cycles per sample: 220 Hz raised 12 semitones at 48 kHz
        // gives 440 / 48000, about 0.0092. An untracked pitch, or one at or above half the sample
        // rate, becomes 0.
        float hint = tracked > 0.0f ? std::exp2(semis / 12.0f) * tracked / float(sr) : 0.0f;
        if (!(std::isfinite(hint) && hint > 1e-6f && hint < 0.5f)) hint = 0.0f;
        s.setFundamentalHint(hint);
        s.setFormantSemitones(0.0f, true);
    }
}

// k must not exceed kChunkFrames. The input is copied out and cleaned first, since buf receives
// the mix at the end.
void HarmonizerNode::processChunk(float* buf, int k, int channels, int n) {
    for (int c = 0; c < n; ++c) {
        float* dst = inputs[size_t(c)].data();
        for (int i = 0; i < k; ++i) {
            const float x = buf[size_t(i) * size_t(channels) + size_t(c)];
            if (std::isfinite(x)) {
                dst[i] = x;
            } else {
                dst[i] = 0.0f;
                ++rejectedSamples;
            }
        }
    }
    const float* in[2] = {inputs[0].data(), inputs[1].data()};
    float* out[kVoices][2];
    float* const* outs[kVoices];
    SpectralStretcher* group[kVoices];
    for (int v = 0; v < kVoices; ++v) {
        out[v][0] = outputs[0][size_t(v)].data();
        out[v][1] = outputs[1][size_t(v)].data();
        outs[v] = out[v];
        group[v] = &activeSet[v];
    }
    // A silent voice runs too: raised, it must sound from its first block
    // as if it had never stopped, which no restarted state can.
    SpectralStretcher::processTogether(group, kVoices, in, k, outs);
    for (int v = 0; v < kVoices; ++v) {
        for (int c = 0; c < n; ++c) {
            for (int i = 0; i < k; ++i) {
                if (!std::isfinite(out[v][c][i]) || std::fabs(out[v][c][i]) > kMaxVoiceMagnitude) {
                    out[v][c][i] = 0.0f;
                    ++rejectedSamples;
                }
            }
        }
    }
    const int length = std::max(latency, 1);
    for (int c = 0; c < n; ++c) {
        float gains[kVoices];
        for (int v = 0; v < kVoices; ++v) {
            // Mono gives each voice the centre pan gain, so Spread has no effect there.
            float left = kMonoGain, right = kMonoGain;
            if (n == 2) panGains(v, spread, left, right);
            gains[v] = (c == 0 ? left : right) * level[size_t(v)];
        }
        const float* v1 = outputs[size_t(c)][0].data();
        const float* v2 = outputs[size_t(c)][1].data();
        const float* v3 = outputs[size_t(c)][2].data();
        float* line = dryLines[size_t(c)].data();
        int w = dryPos[size_t(c)];
        for (int i = 0; i < k; ++i) {
            float& sample = buf[size_t(i) * size_t(channels) + size_t(c)];
            // Reading before writing delays the dry signal by the full length of the line, which
            // lines it up with the voices.
            const float dry = line[w];
            // The cleaned input, so a NaN that reached the node does not come
            // back out of the dry path one latency later.
            line[w] = inputs[size_t(c)][size_t(i)];
            if (++w == length) w = 0;
            // Mix and headroom scale only the voices; at Mix 0 the delayed dry signal remains at
            // full level.
            sample = (v1[i] * gains[0] + v2[i] * gains[1] + v3[i] * gains[2]) * mix * kHeadroom + dry;
        }
        dryPos[size_t(c)] = w;
    }
}
