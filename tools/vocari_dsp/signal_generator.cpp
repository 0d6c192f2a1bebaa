/*
 * Fills a WavAudio with a test signal computed from a description. Kind and size are checked
 * before the output is touched, so a refusal leaves it as it was. Each frame gets one value,
 * copied to every channel.
 */
#include "tools/vocari_dsp/signal_generator.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "tools/vocari_dsp/audio_limits.h"

bool isGeneratorKind(const std::string& kind) {
    return std::find(std::begin(kGeneratorKinds), std::end(kGeneratorKinds), kind) != std::end(kGeneratorKinds);
}

uint64_t generatedFrames(const GeneratorSpec& description) {
    // Written as a negation so that NaN is caught too; `seconds <= 0.0` would let it pass.
    if (description.sampleRate < 1 || !(description.seconds > 0.0)) return 0;
    // Very short lengths can round to nothing: 0.00001 seconds at 48000 Hz is 0.48, so 0 frames.
    return uint64_t(std::llround(description.seconds * description.sampleRate));
}

bool generateSignal(const GeneratorSpec& description, WavAudio& out) {
    const uint64_t frames = generatedFrames(description);
    if (!isGeneratorKind(description.kind) || description.channels < 1 || frames == 0 ||
        frames * uint64_t(description.channels) > kMaxSamples)
        return false;
    out.sampleRate = description.sampleRate;
    out.channels = description.channels;
    out.floatSamples = true;
    out.samples.assign(size_t(frames) * size_t(description.channels), 0.0f);
    uint32_t rng = 0x2545F491u;  // fixed: the same noise every run
    for (size_t i = 0; i < frames; ++i) {
        // Silence has no branch below and keeps this zero.
        float v = 0.0f;
        if (description.kind == "sine") {
            v = description.level * float(std::sin(2.0 * M_PI * description.frequencyHz * double(i) / description.sampleRate));
        } else if (description.kind == "impulse") {
            v = i == 0 ? description.level : 0.0f;
        } else if (description.kind == "noise") {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            // The top 24 bits, 0 to 16777215, are scaled to 0 up to just under 2, then shifted to
            // -1 up to just under 1.
            v = description.level * (float(rng >> 8) * (1.0f / 8388608.0f) - 1.0f);
        }
        for (int c = 0; c < description.channels; ++c) out.samples[i * size_t(description.channels) + size_t(c)] = v;
    }
    return true;
}
