#pragma once
// A short synthesized confirmation played into the hardware outputs a
// channel reaches when the user mutes, unmutes or talks on it, at the level
// the channel's own audio would reach them; the buses never carry it. The
// control side leaves one request word; the mix thread takes it, advances the
// cue once per pass and adds it to each hardware output after the soft clip.
#include <atomic>
#include <cstdint>

enum MuteCueMode : uint32_t {
    kCueNone = 0,
    kCueMute = 1,    // 880 Hz then 587 Hz
    kCueUnmute = 2,  // 587 Hz then 880 Hz
    kCueTalk = 3,    // two 392 Hz tones
};

struct MuteCueState {
    static constexpr uint32_t kOutputs = 8;

    std::atomic<uint32_t> request{0};  // mode + 4 x channel, or 0; any thread stores, the mix thread takes
    uint32_t mode = kCueNone;
    int32_t channel = -1;
    uint32_t elapsed = 0;
    uint32_t lastFrames = 0;
    uint32_t outputPosition[kOutputs] = {};
};

// Control side: a later request before the next pass replaces an earlier one.
void setMuteCue(MuteCueState& state, uint32_t mode, uint32_t channel) noexcept;
// Once per mixing pass: ends a finished cue, then takes a new request.
void advanceMuteCue(MuteCueState& state, uint32_t frames, double rate) noexcept;
// Adds the cue to one output's interleaved block, clamped to -1..1; the
// output's position advances even when the level is 0. Real-time.
void mixMuteCue(MuteCueState& state, uint32_t output, float* block, uint32_t frames, int32_t channels, double rate,
                float level) noexcept;
// One sample of a tone with a linear attack and decay and a second harmonic.
double cueTone(double frequency, double t, double duration, double attack, double decay, double harmonic) noexcept;
