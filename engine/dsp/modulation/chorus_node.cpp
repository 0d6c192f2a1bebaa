/*
 * Mixes modulated delay taps, panned and high-passed, into the first two channels of a block.
 * process() aims the smoothers at the current settings and works in chunks: it fills shared sine
 * and cosine tables, then hands the chunk to a settled path, which holds every glide constant, or
 * a gliding path, which advances them per sample. Both use the same delay lines, wander and filter
 * state, so blocks can alternate between them. prepare() must size the lines for a rate before
 * process() works at it; the first block at that rate then resets the state.
 */
#include "engine/dsp/modulation/chorus_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/primitives/float_lanes.h"
#include "engine/dsp/primitives/lfo_math.h"
#include "engine/dsp/primitives/one_pole_smoother.h"

using namespace modulation;

namespace {
// The longest delay a voice can ask for is 40 ms x 1.45 + 8 ms of depth +
// 1.5 ms of humanize = 67.5 ms; the line holds a little more.
constexpr float kLineMs = 71.5f;
constexpr float kDepthMsAtFull = 8.0f;
constexpr float kHumanizeMsAtFull = 1.5f;
// The smoothed focus has to be above this for the high-pass to run; at or below it the wet signal
// passes unfiltered.
constexpr float kFocusOffHz = 21.0f;
constexpr float kSilentGain = 1e-5f;
constexpr float kActiveTarget = 0.0001f;

}  // namespace

ChorusNode::ChorusNode(uint32_t id) : DspNode(id) {}

void ChorusNode::setParameter(int index, float value) {
    float v = 0.0f;
    // When clampParam() returns false, the setting keeps its previous value.
    if (!clampParam(kParams, kParamCount, index, value, v)) return;
    switch (index) {
        case kRate: rateHz = v; break;
        case kDepth: depth = percentToUnit(v); break;
        case kMix: mix = percentToUnit(v); break;
        case kDelay: delayMs = v; break;
        case kWidth: width = percentToUnit(v); break;
        case kMode: mode = choiceValue(v); break;  // kept for clients; both modes sound the same
        case kFocus: focusHz = v; break;
        case kHumanize: humanize = percentToUnit(v); break;
        case kVoices: voiceCount = choiceValue(v); break;
        case kSpread: spread = percentToUnit(v); break;
        default: break;
    }
}

// Sizes both lines for the longest delay at this rate: 48000 Hz gives 3432 + 4 = 3436 slots. Audio
// and smoother state are left to resetState(), which process() calls.
void ChorusNode::prepare(int rate) {
    const int length = std::max(int(std::ceil(float(rate) * kLineMs / 1000.0f)) + 4, 4);
    for (ModDelayLine& line : lines) line.resize(length);
}

void ChorusNode::resetState(int rate) {
    for (ModDelayLine& line : lines) line.clear();
    lfoPhase = 0.0f;
    baseDelay.coeff = onePoleCoefficient(0.020f, rate);
    depthSamples.coeff = onePoleCoefficient(0.010f, rate);
    mixSmoother.coeff = onePoleCoefficient(0.010f, rate);
    widthSmoother.coeff = onePoleCoefficient(0.015f, rate);
    spreadSmoother.coeff = onePoleCoefficient(0.025f, rate);
    // Each smoother starts with current equal to target, so the first block does not glide in from
    // values that belong to another rate.
    baseDelay.current = baseDelay.target = delayMs * float(rate) / 1000.0f;
    depthSamples.current = depthSamples.target = depth * kDepthMsAtFull * float(rate) / 1000.0f;
    mixSmoother.current = mixSmoother.target = mix;
    // The smoother holds width as a fraction of an LFO cycle: full width puts the right channel
    // 0.25 cycle, or 90 degrees, ahead. process() multiplies by 4 to get the pan width back.
    widthSmoother.current = widthSmoother.target = 0.25f * width;
    // At full spread the outermost voices, with factors of -1 and 1, scale the base delay by 0.55
    // and 1.45.
    spreadSmoother.current = spreadSmoother.target = 0.45f * spread;
    smoothedFocus = focusHz;
    // No focus in use comes near -1, so the next updateFocus() with the filter active has to
    // design it.
    designedFocus = -1.0f;
    focusState[0] = focusState[1] = BiquadState{};
    // Seeded from the node id so that two choruses in one chain wander apart.
    wander[0] = Humanize{(nodeId * 0x9e3779b1u) ^ 0x9e3779b9u, 0.0f, 0.0f, 1};
    wander[1] = Humanize{(nodeId * 40503u + 1u) ^ 0x85ebca6bu, 0.0f, 0.0f, 1};
    // A wander target is held for 80 ms, which is 3840 frames at 48 kHz. The countdown of 1 set
    // above makes the first step draw a target at once.
    holdPeriod = int(std::max(float(rate) * 0.08f, 1.0f));
    resetRate = rate;
}

// Sets each voice's LFO phase, spread and target gains. Gains are only aimed here and glide later,
// but phases and spread factors change at once, so a new count must be applied while the wet
// signal is faded out.
void ChorusNode::layoutVoices(int count, float w, int channels, float gain) {
    laidOutVoices = count;
    laidOutChannels = channels;
    laidOutWidth = w;
    for (Voice& v : voices) v.gainTarget[0] = v.gainTarget[1] = 0.0f;
    if (count < 1) return;
    for (int i = 0; i < count; ++i) {
        Voice& v = voices[i];
        // Position divides by count - 1 to reach both edges, phase by count so that the last voice
        // does not coincide with the first. Four voices get spread factors of -1, -1/3, 1/3 and 1
        // and phases of 0, 0.25, 0.5 and 0.75.
        const float p = count > 1 ? float(i) / float(count - 1) : 0.5f;
        v.phaseOffset = count > 1 ? float(i) / float(count) : 0.0f;
        v.spreadFactor = count > 1 ? 2.0f * p - 1.0f : 0.0f;
        v.offsetSin = std::sin(kTwoPi * v.phaseOffset);
        v.offsetCos = std::cos(kTwoPi * v.phaseOffset);
        if (channels < 2) {
            v.pan = 0.0f;
            v.gainTarget[0] = v.gainTarget[1] = gain;
            continue;
        }
        v.pan = v.spreadFactor * w;
        // Constant power: the centre keeps `gain` on both sides.
        const float a = (v.pan * 0.5f + 0.5f) * kPi / 2.0f;
        // A pan of 0 gives an angle of pi/4 and thus `gain` on each side; a pan of 1 gives 0 on
        // the left and about 1.414 x gain on the right.
        v.gainTarget[0] = std::cos(a) * kSqrt2 * gain;
        v.gainTarget[1] = std::sin(a) * kSqrt2 * gain;
    }
}

void ChorusNode::updateFocus(int frames, int rate) {
    // One step covers the whole block, so the glide's speed does not depend on block size: 480
    // frames at 48 kHz are half the 20 ms time constant and close about 39% of the gap.
    smoothedFocus += (focusHz - smoothedFocus) * (1.0f - std::exp(-float(frames) / (0.02f * float(rate))));
    focusActive = smoothedFocus > kFocusOffHz;
    // Redesigning only after a move of more than 0.5 Hz spares the trigonometry on blocks where
    // the focus barely changes.
    if (focusActive && std::fabs(smoothedFocus - designedFocus) > 0.5f) {
        designHighPassBiquad(focus, smoothedFocus, 0.70710677f, float(rate));
        designedFocus = smoothedFocus;
    }
}

void ChorusNode::process(float* buf, int frames, int channels, int rate) {
    if (!buf || frames < 1 || channels < 1 || rate < 1) return;
    // State is rebuilt on the first block at a new rate, from the settings in force at that
    // moment. At a rate other than the prepared one the block stays dry.
    if (rate != resetRate) {
        // The lines were sized for the prepared rate only.
        if (uint32_t(rate) != sampleRate) return;
        resetState(rate);
    }
    // Channels beyond the second keep their input; they still count in the interleaving stride.
    const int c = std::min(channels, 2);
    const float increment = rateHz / float(rate);
    mixSmoother.target = mix;
    baseDelay.target = delayMs * float(rate) / 1000.0f;
    depthSamples.target = depth * kDepthMsAtFull * float(rate) / 1000.0f;
    widthSmoother.target = 0.25f * width;
    spreadSmoother.target = 0.45f * spread;
    updateFocus(frames, rate);
    const float humanizeDepth = humanize * kHumanizeMsAtFull * float(rate) / 1000.0f;
    const float kR = onePoleCoefficient(0.05f, rate);

    const int count = std::clamp(voiceCount, 1, kMaxVoices);
    const float W = widthSmoother.current * 4.0f;
    // Uncorrelated voices add in power, so four voices at 0.5 each keep the total near that of one
    // voice at 1.
    const float gain = 1.0f / std::sqrt(float(count));
    // A width change alone yields the same phases and spread factors, so it may re-aim the gains
    // immediately. A count or channel change waits for runGlidingChunk() to fade the wet signal
    // and lay the voices out.
    if (count != laidOutVoices || c != laidOutChannels)
        relayoutPending = true;
    else if (std::fabs(W - laidOutWidth) > 0.001f)
        layoutVoices(count, W, c, gain);
    // A new voice count or channel layout fades the wet signal out first, so
    // taps never jump to new gains and pans mid-sound.
    wetFadeTarget = relayoutPending ? 0.0f : 1.0f;
    const float kG = onePoleCoefficient(0.018f, rate);
    const float kF = onePoleCoefficient(0.006f, rate);

    // A block with every glide settled reads them as constants and touches
    // only the sounding voices; any movement takes the per-sample path.
    bool gliding = relayoutPending || !(baseDelay.settled() && depthSamples.settled() && mixSmoother.settled() &&
                                        widthSmoother.settled() && spreadSmoother.settled());
    // A glide counts as finished when its next step no longer changes the float. The settled path
    // never advances the fade or the voice gains, so any that still move have to force the other
    // path.
    gliding = gliding || wetFade + (wetFadeTarget - wetFade) * kF != wetFade;
    for (const Voice& v : voices)
        for (int ch = 0; ch < c; ++ch)
            gliding = gliding || v.gain[ch] + (v.gainTarget[ch] - v.gain[ch]) * kG != v.gain[ch];
    const Rates rates{humanizeDepth, kR, kG, kF, W, gain};
    float phases[kChunk];
    // Chunks keep the phase, table and tap arrays at a fixed size whatever the block length.
    for (int start = 0; start < frames; start += kChunk) {
        const int n = std::min(kChunk, frames - start);
        for (int i = 0; i < n; ++i) {
            phases[i] = lfoPhase;
            lfoPhase += increment;
            // A single subtraction is enough while the LFO advances by less than one cycle per
            // frame.
            if (lfoPhase >= 1.0f) lfoPhase -= 1.0f;
        }
        sinCosTurnsRun(phases, lfoSinTable, lfoCosTable, n);
        float* chunk = buf + size_t(start) * size_t(channels);
        if (gliding)
            runGlidingChunk(chunk, n, channels, c, count, rates);
        else
            runSettledChunk(chunk, n, channels, c, rates);
    }
    updateTelemetry(frames, rate);

    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(buf[size_t(i) * size_t(channels)]));
    // The meter rises by 30% of the gap per block and falls by 2%, so short peaks remain visible
    // for a while.
    smoothedPeak += (peak - smoothedPeak) * (peak > smoothedPeak ? 0.3f : 0.02f);
}

void ChorusNode::runSettledChunk(float* buf, int frames, int channels, int c, const Rates& r) {
    const float Wc = widthSmoother.current;
    // The sine and cosine of the channel lead are cached with the width they were made for; the
    // gliding path shares this cache.
    if (Wc != channelOffsetOf) {
        channelOffsetOf = Wc;
        channelOffsetSin = std::sin(kTwoPi * Wc);
        channelOffsetCos = std::cos(kTwoPi * Wc);
    }
    // Both channels' wanders in one loop: each is a chain of dependent steps,
    // and side by side they run in each other's shadow.
    float wanderDelay[2][kChunk];
    Humanize h0 = wander[0], h1 = wander[1];
    for (int i = 0; i < frames; ++i) {
        wanderDelay[0][i] = stepWander(h0, r);
        if (c > 1) wanderDelay[1][i] = stepWander(h1, r);
    }
    wander[0] = h0;
    if (c > 1) wander[1] = h1;
    for (int ch = 0; ch < c; ++ch) runSettledChannel(buf, frames, channels, ch, wanderDelay[ch]);
}

// Advances one channel's random wander by a frame: a new target each hold period, approached
// through a one-pole glide. The result is in samples, scaled by 72 at full humanize and 48 kHz.
float ChorusNode::stepWander(Humanize& h, const Rates& r) const {
    if (--h.countdown < 1) {
        h.state = xorshift32(h.state);
        h.target = signedUnit(h.state);
        h.countdown = holdPeriod;
    }
    h.smoothed += (h.target - h.smoothed) * r.kR;
    return h.smoothed * r.humanizeDepth;
}

namespace {
// delays[i] = (sines[i] x offsetCos + cosines[i] x offsetSin) x depth + centre
// + wander[i], in the per-frame order of operations; false if any exceeds
// reach (or is a NaN).
bool tapDelays(const float* sines, const float* cosines, const float* wander, float offsetSin, float offsetCos,
               float depth, float centre, float reach, float* delays, int count) {
    using IntLanes = int32_t __attribute__((vector_size(16)));
    // All bits start set, and a lane that once fails the comparison stays zero. A NaN compares
    // false, so it fails too.
    IntLanes within = {-1, -1, -1, -1};
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        FloatLanes s, co, w;
        std::memcpy(&s, sines + i, sizeof s);
        std::memcpy(&co, cosines + i, sizeof co);
        std::memcpy(&w, wander + i, sizeof w);
        const FloatLanes lfo = s * offsetCos + co * offsetSin;
        const FloatLanes d = lfo * depth + centre + w;
        within &= d <= reach;
        std::memcpy(delays + i, &d, sizeof d);
    }
    bool clear = (within[0] & within[1] & within[2] & within[3]) != 0;
    // Handles the last one to three frames when the count is not a multiple of four.
    for (; i < count; ++i) {
        const float lfo = sines[i] * offsetCos + cosines[i] * offsetSin;
        delays[i] = lfo * depth + centre + wander[i];
        clear = clear && delays[i] <= reach;
    }
    return clear;
}
}  // namespace

// Renders one channel with constant parameters: it works out all tap delays first, then picks a
// run-at-once or a frame-by-frame read of the line, and last fades, filters and mixes.
void ChorusNode::runSettledChannel(float* buf, int frames, int channels, int ch, const float* wanderDelay) {
    const float B = baseDelay.current, D = depthSamples.current, M = mixSmoother.current;
    const float S = spreadSmoother.current;
    float dry[kChunk], wet[kChunk], baseSin[kChunk], baseCos[kChunk];
    float delays[kMaxVoices][kChunk];
    float gains[kMaxVoices];
    for (int i = 0; i < frames; ++i) dry[i] = buf[size_t(i) * size_t(channels) + size_t(ch)];
    // The right channel's LFO leads the left's by a fixed angle.
    const float* sines = lfoSinTable;
    const float* cosines = lfoCosTable;
    if (ch > 0) {
        for (int i = 0; i < frames; ++i) {
            baseSin[i] = lfoSinTable[i] * channelOffsetCos + lfoCosTable[i] * channelOffsetSin;
            baseCos[i] = lfoCosTable[i] * channelOffsetCos - lfoSinTable[i] * channelOffsetSin;
        }
        sines = baseSin, cosines = baseCos;
    }
    ModDelayLine& line = lines[ch];
    const int32_t size = int32_t(line.buffer.size());
    // Writing the whole stretch before any tap reads it is safe while no tap
    // reaches back into the slots the stretch's later frames overwrite.
    const float reach = float(size - frames - 2);
    // This condition also keeps reach at 2 or more. A line of 3436 slots and a stretch of 64
    // frames allow delays up to 3370 samples.
    bool clear = size >= frames + 4;
    int tapCount = 0;
    for (const Voice& v : voices) {
        // Silent voices are left out, so delays and gains are packed by tap number, not by voice.
        if (std::fabs(v.gain[ch]) < kSilentGain) continue;
        const float centre = (S * v.spreadFactor + 1.0f) * B;
        // `&=` does not short-circuit: the delays are filled in even after an earlier tap exceeded
        // the reach, and the fallback below needs them all.
        clear &= tapDelays(sines, cosines, wanderDelay, v.offsetSin, v.offsetCos, D, centre, reach, delays[tapCount],
                           frames);
        gains[tapCount++] = v.gain[ch];
    }
    std::fill(wet, wet + frames, 0.0f);
    if (clear) {
        DelayLineCursor cursor(line);
        // The run begins in the slot after writeIndex, wrapping to 0 at the end. It is worked out
        // before the cursor writes and commits.
        const int32_t first = line.writeIndex + 1 == size ? 0 : line.writeIndex + 1;
        cursor.writeRun(dry, frames);
        cursor.commit();
        for (int t = 0; t < tapCount; ++t) addLineReads(line.buffer.data(), size, first, delays[t], gains[t], wet, frames);
    } else {
        // With a tap reaching too far back, each frame is written and read in turn, so no later
        // frame can overwrite a slot before it is read.
        DelayLineCursor cursor(line);
        for (int i = 0; i < frames; ++i) {
            cursor.write(dry[i]);
            for (int t = 0; t < tapCount; ++t) wet[i] += cursor.read(delays[t][i]) * gains[t];
        }
        cursor.commit();
    }
    const BiquadCoeffs f = focus;
    BiquadState& z = focusState[ch];
    for (int i = 0; i < frames; ++i) {
        float w = wet[i] * wetFade;
        if (focusActive) {
            const float y = f.b0 * w + z.s1;
            z.s1 = f.b1 * w - f.a1 * y + z.s2;
            z.s2 = f.b2 * w - f.a2 * y;
            w = y;
        }
        // The mix is a linear crossfade: M = 0.25 keeps 75% of the dry sample and adds 25% of the
        // wet one.
        buf[size_t(i) * size_t(channels) + size_t(ch)] = dry[i] * (1.0f - M) + w * M;
    }
}

void ChorusNode::runGlidingChunk(float* buf, int frames, int channels, int c, int count, const Rates& r) {
    // Two named cursors, not an array indexed by channel: each channel's
    // index and bounds can then stay in registers across its taps.
    DelayLineCursor left(lines[0]), right(lines[1]);
    // Held in locals: the stores into the buffer would otherwise make the
    // compiler reload each of them for every tap.
    const bool focusOn = focusActive;
    const BiquadCoeffs f = focus;
    float fade = wetFade;
    for (int i = 0; i < frames; ++i) {
        // The smoothers advance once per frame, outside the channel lambda; stepping them per
        // channel would double their speed in stereo.
        const float B = baseDelay.next(), D = depthSamples.next(), M = mixSmoother.next();
        const float Wc = widthSmoother.next(), S = spreadSmoother.next();
        float* frame = buf + size_t(i) * size_t(channels);
        // Each voice's LFO is the shared one turned by fixed angles (its phase
        // offset, the right channel's lead): one sine and cosine per frame
        // serve every tap through the angle-sum identities.
        const float lfoSin = lfoSinTable[i], lfoCos = lfoCosTable[i];
        if (Wc != channelOffsetOf) {
            channelOffsetOf = Wc;
            channelOffsetSin = std::sin(kTwoPi * Wc);
            channelOffsetCos = std::cos(kTwoPi * Wc);
        }
        auto channel = [&](const int ch, DelayLineCursor& line) __attribute__((always_inline)) {
            const float baseSin = ch == 0 ? lfoSin : lfoSin * channelOffsetCos + lfoCos * channelOffsetSin;
            const float baseCos = ch == 0 ? lfoCos : lfoCos * channelOffsetCos - lfoSin * channelOffsetSin;
            const float x = frame[ch];
            line.write(x);
            const float H = stepWander(wander[ch], r);
            float wet = 0.0f;
            for (Voice& v : voices) {
                // The gain moves before the silence test, so a voice starting from zero can still
                // fade in.
                const float g = v.gain[ch] += (v.gainTarget[ch] - v.gain[ch]) * r.kG;
                if (std::fabs(g) < kSilentGain) continue;
                const float lfo = baseSin * v.offsetCos + baseCos * v.offsetSin;
                const float d = lfo * D + (S * v.spreadFactor + 1.0f) * B + H;
                wet += line.read(d) * g;
            }
            wet *= fade;
            if (focusOn) {
                BiquadState& z = focusState[ch];
                const float y = f.b0 * wet + z.s1;
                z.s1 = f.b1 * wet - f.a1 * y + z.s2;
                z.s2 = f.b2 * wet - f.a2 * y;
                wet = y;
            }
            frame[ch] = x * (1.0f - M) + wet * M;
        };
        channel(0, left);
        if (c > 1) channel(1, right);
        // The fade advances after both channels have used the same value, which keeps left and
        // right matched.
        fade = wetFade += (wetFadeTarget - wetFade) * r.kF;
        // Below 2% of the wet level the new layout can take over. The fade target stays 0 until
        // the next process() call sees the pending flag cleared and raises it to 1.
        if (relayoutPending && wetFade < 0.02f) {
            layoutVoices(count, r.width, c, r.gain);
            relayoutPending = false;
        }
    }
    left.commit();
    // In mono the right cursor never wrote, so its line is left alone.
    if (c > 1) right.commit();
}

// Derives each voice's delay and detune once per block from the smoothed values. A delay going
// from 20.0 to 20.1 ms over a 10 ms block gives a ratio of 0.99, about -17 cents; the ratio's
// floor of 0.05 keeps the logarithm finite.
void ChorusNode::updateTelemetry(int frames, int rate) {
    const float S = spreadSmoother.current, B = baseDelay.current, D = depthSamples.current;
    const float T = std::max(float(frames) / float(rate), 1e-6f);
    for (Voice& v : voices) {
        const float lfo = std::sin(kTwoPi * fractionOf(lfoPhase + v.phaseOffset));
        // This uses the left channel's LFO and omits the wander. A 960-sample base at S = 0.45 and
        // a spread factor of 1 centres on 1392 samples, 29 ms at 48 kHz.
        v.delayMs = ((S * v.spreadFactor + 1.0f) * B + lfo * D) * 1000.0f / float(rate);
        // A delay that grows by r seconds per second plays the tap at 1 - r
        // of its speed: that ratio in cents.
        v.detuneCents = std::log(std::max(1.0f - (v.delayMs - v.previousDelayMs) * 0.001f / T, 0.05f)) * kCentsPerNeper;
        v.previousDelayMs = v.delayMs;
    }
}

bool ChorusNode::snapshotTelemetry(NodeTelemetry& out) {
    out.nodeId = nodeId;
    out.type = kType;
    int active = 0;
    float widest = 0.0f;
    for (int v = 0; v < kMaxVoices; ++v) {
        const Voice& voice = voices[v];
        // Both sides are tested because a voice panned hard to one side has almost no gain on the
        // other. Targets are used, so a voice that is fading out already reports zero.
        const bool on = voice.gainTarget[0] > kActiveTarget || voice.gainTarget[1] > kActiveTarget;
        out.chorusVoiceDelayMs[v] = on ? voice.delayMs : 0.0f;
        out.chorusVoicePan[v] = on ? voice.pan : 0.0f;
        out.chorusVoiceDetuneCents[v] = on ? voice.detuneCents : 0.0f;
        if (!on) continue;
        ++active;
        widest = std::max(widest, std::fabs(voice.detuneCents));
    }
    out.chorusVoiceCount = float(active);
    out.chorusDetuneCents = widest;
    // The floor of 1e-9 makes silence read -180 dB instead of minus infinity.
    out.chorusInDb = 20.0f * std::log10(std::max(smoothedPeak, 1e-9f));
    return true;
}
