#include "tools/vocari_dsp/signal_generator.h"

#include <cmath>
#include <cstdint>

bool generateSignal(const GeneratorSpec& spec, WavAudio& out) {
    if (spec.channels < 1 || spec.sampleRate < 1 || !(spec.seconds > 0.0)) return false;
    const size_t frames = size_t(std::llround(spec.seconds * spec.sampleRate));
    if (frames == 0) return false;
    out.sampleRate = spec.sampleRate;
    out.channels = spec.channels;
    out.floatSamples = true;
    out.samples.assign(frames * size_t(spec.channels), 0.0f);
    uint32_t rng = 0x2545F491u;  // fixed: the same noise every run
    for (size_t i = 0; i < frames; ++i) {
        float v = 0.0f;
        if (spec.kind == "sine") {
            v = spec.level * float(std::sin(2.0 * M_PI * spec.frequencyHz * double(i) / spec.sampleRate));
        } else if (spec.kind == "impulse") {
            v = i == 0 ? spec.level : 0.0f;
        } else if (spec.kind == "noise") {
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            v = spec.level * (float(rng >> 8) * (1.0f / 8388608.0f) - 1.0f);
        } else if (spec.kind != "silence") {
            return false;
        }
        for (int c = 0; c < spec.channels; ++c) out.samples[i * size_t(spec.channels) + size_t(c)] = v;
    }
    return true;
}
