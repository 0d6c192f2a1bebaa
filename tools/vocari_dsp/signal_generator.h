#pragma once
// Test signals for the DSP harness: sine, impulse, white noise, silence.
#include <cstdint>
#include <string>

#include "tools/vocari_dsp/wav_file.h"

struct GeneratorSpec {
    std::string kind;  // one of kGeneratorKinds below
    double seconds = 1.0;
    int sampleRate = 48000;
    int channels = 2;
    double frequencyHz = 440.0;
    float level = 0.5f;
};

constexpr const char* kGeneratorKinds[] = {"sine", "impulse", "noise", "silence"};
bool isGeneratorKind(const std::string& kind);
// The frames a description makes: its length at its rate, rounded.
uint64_t generatedFrames(const GeneratorSpec& description);

// False for an unknown kind, a size that is not positive, or one above the
// limit in samples (audio_limits.h).
bool generateSignal(const GeneratorSpec& description, WavAudio& out);
