/*
 * Gates speech by frame: run collects samples into 480-sample frames, judgeFrame turns RNNoise's
 * probability into a hold count, and gateFrame follows that count with a smoothed gain before the
 * dry frame goes to the ring. The denoised output is not used. For a reset, offerFresh and
 * takeOffer swap RNNoise states through two atomic slots, so the mix thread neither creates nor
 * frees one.
 */
#include "engine/persona/voice_gate.h"

#include <rnnoise.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/persona/persona_ring.h"

namespace {

struct Thresholds {
    float open, close;
};
constexpr Thresholds kThresholds[3] = {{0.35f, 0.20f}, {0.55f, 0.30f}, {0.75f, 0.45f}};

// An offer that says the re-initialisation failed, as opposed to no offer.
DenoiseState* failedOffer() noexcept { return reinterpret_cast<DenoiseState*>(uintptr_t(1)); }
// The marker is not a real address, so every destroy or use of an offer has to pass this test
// first.
bool realState(DenoiseState* st) noexcept { return st && st != failedOffer(); }

}  // namespace

VoiceGateState::~VoiceGateState() {
    rnnoise_destroy(rnnoise);
    if (DenoiseState* st = offered.exchange(nullptr); realState(st)) rnnoise_destroy(st);
    rnnoise_destroy(setAside.exchange(nullptr));
}

void VoiceGateState::init(int sampleRate, int vadSensitivity) {
    const int level = vadSensitivity < 0 ? 0 : vadSensitivity > 2 ? 2 : vadSensitivity;
    openThreshold = kThresholds[level].open;
    closeThreshold = kThresholds[level].close;
    // Holds count samples: at 48000 Hz, 9600 for the long one and 1440, or three frames, for the
    // short one.
    holdLong = int32_t(double(sampleRate) * 0.2);
    holdShort = int32_t(double(sampleRate) * 0.03);
    // One-pole smoothing coefficients per sample, with time constants of 2 ms for opening and 60
    // ms for closing.
    attack = float(1.0 - std::exp(-1.0 / (double(sampleRate) * 0.002)));
    release = float(1.0 - std::exp(-1.0 / (double(sampleRate) * 0.06)));
    rnnoise = rnnoise_create(nullptr);
    // The frame buffers hold exactly kFrame samples, so another RNNoise frame size leaves the gate
    // inactive and run passes audio through ungated.
    active = rnnoise != nullptr && rnnoise_get_frame_size() == kFrame;
}

void VoiceGateState::clearEnvelope() noexcept {
    framePos = 0;
    gain = 0.0f;
    hold = 0;
    voicedRun = 0;
    open = false;
    std::memset(inFrame, 0, sizeof inFrame);
    std::memset(dryFrame, 0, sizeof dryFrame);
}

void VoiceGateState::judgeFrame(float p) noexcept {
    if (p >= openThreshold) {
        if (voicedRun < kVoicedRunCap) {
            voicedRun += 1;
            if (voicedRun >= 2) open = true;
        } else {
            open = true;
        }
        // A lone voiced frame raises the gain for the short hold only; the second in a row sets
        // open and earns the long one.
        hold = open ? holdLong : holdShort;
    } else {
        voicedRun = 0;
        // Hysteresis: at level 1, 0.40 renews the hold of an open gate, while 0.25 lets it run
        // down.
        if (open && p >= closeThreshold && hold > 0) hold = holdLong;
    }
}

void VoiceGateState::gateFrame() noexcept {
    for (int i = 0; i < kFrame; ++i) {
        const float target = hold > 0 ? 1.0f : 0.0f;
        gain += (target - gain) * (target > gain ? attack : release);
        // The decay only approaches 0, so tiny gains are snapped to it to give true silence.
        if (gain < 1e-6f) gain = 0.0f;
        dryFrame[i] *= gain;
        if (hold > 0) hold -= 1;
    }
    if (hold == 0) open = false;
}

uint64_t VoiceGateState::run(const float* block, int n, PersonaRing& ring) noexcept {
    if (n < 1) return 0;
    if (!active) {
        const uint64_t stored = ring.write(block, uint64_t(n));
        return uint64_t(n) - stored;
    }
    uint64_t dropped = 0;
    for (int i = 0; i < n; ++i) {
        const float x = block[i];
        // A NaN fed to RNNoise could linger in its recurrent state, so unusable samples become 0.
        const bool usable = std::fabs(x) <= 16.0f;  // false for NaN too
        dryFrame[framePos] = usable ? x : 0.0f;
        // RNNoise expects floats on the 16-bit sample scale, while the dry copy stays at its own.
        inFrame[framePos] = usable ? 32768.0f * x : 0.0f;
        // An unfinished frame stays buffered for the next call.
        if (++framePos < kFrame) continue;
        framePos = 0;
        judgeFrame(rnnoise_process_frame(rnnoise, denoisedFrame, inFrame));
        gateFrame();
        dropped += uint64_t(kFrame) - ring.write(dryFrame, kFrame);
    }
    return dropped;
}

void VoiceGateState::offerFresh(DenoiseState* fresh) noexcept {
    if (fresh && rnnoise_get_frame_size() != kFrame) {
        rnnoise_destroy(fresh);
        fresh = nullptr;
    }
    // The marker replaces even an older good offer, so takeOffer learns that the newest attempt
    // failed.
    DenoiseState* previous = offered.exchange(fresh ? fresh : failedOffer(), std::memory_order_acq_rel);
    if (realState(previous)) rnnoise_destroy(previous);  // never taken, so never used
}

void VoiceGateState::freeSetAside() noexcept { rnnoise_destroy(setAside.exchange(nullptr, std::memory_order_acq_rel)); }

bool VoiceGateState::takeOffer() noexcept {
    // The slot holds one state; storing over an undisposed one would leak it.
    if (setAside.load(std::memory_order_acquire)) return false;
    DenoiseState* fresh = offered.exchange(nullptr, std::memory_order_acq_rel);
    if (fresh) {
        // A later reset's offer may already have been taken with an earlier
        // announcement; then nothing is offered now and the state stays.
        setAside.store(rnnoise, std::memory_order_release);
        // After a failed offer the gate passes audio ungated until a later offer brings a real
        // state.
        rnnoise = realState(fresh) ? fresh : nullptr;
        active = rnnoise != nullptr;
    }
    clearEnvelope();
    return true;
}
