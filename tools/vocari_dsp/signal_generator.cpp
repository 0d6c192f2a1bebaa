#include "tools/vocari_dsp/signal_generator.h"

#include <cmath>
#include <cstdint>

bool generateSignal(const GeneratorSpec& description, WavAudio& out) {
    if (description.channels < 1 || description.sampleRate < 1 || !(description.seconds > 0.0)) return false;
    const size_t frames = size_t(std::llround(description.seconds * description.sampleRate));
    if (frames == 0) return false;
    out.sampleRate = description.sampleRate;
    out.channels = description.channels;
    out.floatSamples = true;
    out.samples.assign(frames * size_t(description.channels), 0.0f);
    uint32_t rng = 0x2545F491u;  // fixed: the same noise every run
    for (size_t i = 0; i < frames; ++i) {
        float v = 0.0f;
        if (description.kind == "sine") {
            v = description.level * float(std::sin(2.0 * M_PI * description.frequencyHz * double(i) / description.sampleRate));
        } else if (description.kind == "impulse") {
            v = i == 0 ? description.level : 0.0f;
        } else if (description.kind == "noise") {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            v = description.level * (float(rng >> 8) * (1.0f / 8388608.0f) - 1.0f);
        } else if (description.kind != "silence") {
            return false;
        }
        for (int c = 0; c < description.channels; ++c) out.samples[i * size_t(description.channels) + size_t(c)] = v;
    }
    return true;
}
