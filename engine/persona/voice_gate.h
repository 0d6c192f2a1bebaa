#pragma once
// The voice gate in front of an AI stage's conversion: RNNoise's voice
// probability of each 10 ms frame opens and closes a smoothed gain with hold
// times, so the converter hears the voice as it came while someone speaks and
// silence otherwise. Runs on the mix thread; a reset's fresh RNNoise state is
// built by the conversion worker and handed over (offerFresh, takeOffer).
#include <atomic>
#include <cstdint>

struct DenoiseState;
class PersonaRing;

struct VoiceGateState {
    static constexpr int kFrame = 480;
    static constexpr int32_t kVoicedRunCap = 1000;

    VoiceGateState() = default;
    ~VoiceGateState();
    VoiceGateState(const VoiceGateState&) = delete;
    VoiceGateState& operator=(const VoiceGateState&) = delete;

    // Creates the RNNoise state and sets thresholds, hold lengths and
    // coefficients. vadSensitivity is clamped to 0..2 (2 is the strictest).
    void init(int sampleRate, int vadSensitivity);
    // Gates `n` samples into `ring` in whole frames (ungated when inactive);
    // answers how many found no room.
    uint64_t run(const float* block, int n, PersonaRing& ring) noexcept;
    // One frame's verdict from its voice probability, then its gain applied to dryFrame.
    void judgeFrame(float probability) noexcept;
    void gateFrame() noexcept;
    // Closed with gain 0 and empty frames; thresholds and lengths stay.
    void clearEnvelope() noexcept;

    // Conversion worker: a fresh RNNoise state for the next reset (null: the
    // re-initialisation failed), and the disposal of states the mix thread set aside.
    void offerFresh(DenoiseState* fresh) noexcept;
    void freeSetAside() noexcept;
    // Mix thread: takes the newest offer, if any, and restarts the envelope.
    // False while a state set aside earlier has not been disposed of yet.
    bool takeOffer() noexcept;

    DenoiseState* rnnoise = nullptr;
    bool active = false;
    float inFrame[kFrame] = {};
    float denoisedFrame[kFrame] = {};
    float dryFrame[kFrame] = {};
    int32_t framePos = 0;
    float gain = 0.0f;
    int32_t hold = 0;
    int32_t holdLong = 0;
    int32_t holdShort = 0;
    int32_t voicedRun = 0;
    bool open = false;
    float openThreshold = 0.55f, closeThreshold = 0.3f;
    float attack = 0.01f, release = 0.001f;

private:
    std::atomic<DenoiseState*> offered{nullptr};
    std::atomic<DenoiseState*> setAside{nullptr};
};
