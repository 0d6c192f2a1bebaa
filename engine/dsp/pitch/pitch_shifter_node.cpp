#include "engine/dsp/pitch/pitch_shifter_node.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr int kQualityDivisor[4] = {48, 24, 12, 16};
// Analysis length in half blocks. The short frames of qualities 0 and 1 cannot
// tell a low voice's harmonics apart (85 Hz harmonics sit under one main lobe
// of a 1000-sample window), and the output came out garbled or unvoiced; a
// longer look into the past resolves them without adding delay.
constexpr int kAnalysisHalfBlocks[4] = {4, 3, 2, 2};
// Every quality locks the bands nearest each partial's peak to the peak's
// phase and finds each partial's region from its peaks, also when the autotune
// hands over a fundamental: locked from neighbour to neighbour, or within the
// fundamental's harmonic regions, a high note's bands advanced at slightly
// different rates and pulled it off pitch (0.4% at 660 Hz up a fifth).
// Quality 0 also parts neighbouring partials before moving them: its
// analysis window's short fall leaks each harmonic of a low voice into the
// next one's bands (-17 dB halfway), and moved together the two beat into a
// rough sideband. The longer frames resolve them without it, but quality 2's
// moved main lobes, interpolated between bands, pulsed at its 48 Hz hop rate
// (85 Hz sung up an octave read 0.0205% off); it rebuilds the partials below
// 2 kHz, where a voice is loud, at a twentieth of the cost of all of them.
constexpr bool kPartialResynthesis[4] = {true, false, true, false};
constexpr float kPartialLimitHz[4] = {0.0f, 0.0f, 2000.0f, 0.0f};
// Only quality 0's bands are wide enough for a low partial to meet its own
// negative-frequency image within the window's near sidelobes (-48 dB at
// 80 Hz); at the longer frames it lies ten bands or more away.
constexpr bool kImageRemoval[4] = {true, false, false, false};
constexpr float kMaxWetMagnitude = 16.0f;
}  // namespace

PitchShifterNode::PitchShifterNode(uint32_t id) : DspNode(id) {}

int PitchShifterNode::qualityBlockSamples(int q, int sr) {
    return std::max(sr / kQualityDivisor[std::clamp(q, 0, 3)], 256);
}

int PitchShifterNode::qualityAnalysisSamples(int q, int sr) {
    return qualityBlockSamples(q, sr) * kAnalysisHalfBlocks[std::clamp(q, 0, 3)] / 2;
}

void PitchShifterNode::prepare(int sr) {
    sampleRate = uint32_t(sr);
    int maxLatency = 1;
    for (int q = 0; q < 4; ++q) {
        const int block = qualityBlockSamples(q, sr);
        const int interval = block >> 2;
        for (int n = 0; n < 2; ++n) {
            SpectralStretcher& s = stretchers[size_t(2 * q + n)];
            s.configure(n + 1, block, interval, true, qualityAnalysisSamples(q, sr));
            s.setPeakLocking(true);
            s.setHintRegions(false);
            s.setPartialResynthesis(kPartialResynthesis[q]);
            s.setImageRemoval(kImageRemoval[q]);
            s.setPartialLimit(kPartialLimitHz[q] / float(sr));
            maxLatency = std::max(maxLatency, s.inputLatency() + s.outputLatency());
        }
    }
    for (int c = 0; c < 2; ++c) {
        delayLines[size_t(c)].assign(size_t(maxLatency), 0.0f);
        inputs[size_t(c)].assign(kChunkFrames, 0.0f);
        outputs[size_t(c)].assign(kChunkFrames, 0.0f);
    }
    dryRing.assign(kRingSize, 0.0f);
    outRing.assign(kRingSize, 0.0f);
    configured = false;
}

void PitchShifterNode::setParameter(int index, float value) {
    float v = 0.0f;
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kPitch: pitch = v; break;
        case kFormant: formant = v; break;
        case kMix: mix = percentToUnit(v); break;
        case kQuality: {
            const int q = choiceValue(v);
            if (q != quality) {
                quality = q;
                reconfigurePending = true;
            }
            break;
        }
        default: break;
    }
}

int PitchShifterNode::latencySamples(int sr) const {
    return (configured && sr == configuredRate) ? latency : 0;
}

void PitchShifterNode::reconfigure(int n, int sr) {
    active = &stretchers[size_t(2 * std::clamp(quality, 0, 3) + (n - 1))];
    active->reset();
    active->setTransposeSemitones(pitch, 0.0f);
    active->setFormantBase(150.0f / float(sr));
    active->setFormantSemitones(formant, true);
    latency = active->inputLatency() + active->outputLatency();
    configuredRate = sr;
    configuredChannels = n;
    configured = true;
    reconfigurePending = false;
    const int length = std::max(latency, 1);
    for (int c = 0; c < 2; ++c) {
        std::fill(delayLines[size_t(c)].begin(), delayLines[size_t(c)].begin() + length, 0.0f);
        delayPos[size_t(c)] = 0;
    }
}

void PitchShifterNode::process(float* buf, int frames, int channels, int sr) {
    if (!buf || frames < 1 || channels < 1 || sr != int(sampleRate) || delayLines[0].empty()) return;
    const int n = std::min(channels, 2);
    if (!configured || n != configuredChannels || reconfigurePending) reconfigure(n, sr);
    for (int done = 0; done < frames; done += kChunkFrames) {
        const int k = std::min(kChunkFrames, frames - done);
        processChunk(buf + size_t(done) * size_t(channels), k, channels, n, sr);
    }
}

void PitchShifterNode::processChunk(float* buf, int k, int channels, int n, int sr) {
    active->setTransposeSemitones(pitch, 0.0f);
    active->setFormantSemitones(formant, true);
    float hint = hintHz > 0.0f ? hintHz / float(sr) : 0.0f;
    if (!(std::isfinite(hint) && hint > 1e-6f && hint < 0.5f)) hint = 0.0f;
    active->setFundamentalHint(hint);

    const float* in[2] = {inputs[0].data(), inputs[1].data()};
    float* out[2] = {outputs[0].data(), outputs[1].data()};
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
    active->process(in, k, out, k);
    for (int c = 0; c < n; ++c) {
        float* wet = out[c];
        for (int i = 0; i < k; ++i) {
            if (!std::isfinite(wet[i]) || std::fabs(wet[i]) > kMaxWetMagnitude) {
                wet[i] = 0.0f;
                ++rejectedSamples;
            }
        }
    }
    const int length = std::max(latency, 1);
    for (int c = 0; c < n; ++c) {
        float* line = delayLines[size_t(c)].data();
        const float* wet = out[c];
        const float* clean = in[c];
        int w = delayPos[size_t(c)];
        for (int i = 0; i < k; ++i) {
            float& sample = buf[size_t(i) * size_t(channels) + size_t(c)];
            const float dry = line[w];
            // The cleaned input, so a NaN that reached the node does not come
            // back out of the dry path one latency later (0 x NaN is NaN even
            // at full mix); finite samples are delayed bit for bit.
            line[w] = clean[i];
            if (++w == length) w = 0;
            sample = mix * wet[i] + (1.0f - mix) * dry;
            if (c == 0) {
                dryRing[size_t(ringPos)] = dry;
                outRing[size_t(ringPos)] = sample;
                ringPos = (ringPos + 1) % kRingSize;
            }
        }
        delayPos[size_t(c)] = w;
    }
    telemetryFrames += k;
    if (telemetryFrames >= sr / 30) {
        telemetryFrames = 0;
        updateTelemetry(sr);
    }
}
