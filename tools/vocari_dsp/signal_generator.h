#pragma once
// Test signals for the DSP harness: sine, impulse, white noise, silence.
#include <string>

#include "tools/vocari_dsp/wav_file.h"

struct GeneratorSpec {
    std::string kind;  // "sine", "impulse", "noise" or "silence"
    double seconds = 1.0;
    int sampleRate = 48000;
    int channels = 2;
    double frequencyHz = 440.0;
    float level = 0.5f;
};

// False for an unknown kind or a size that is not positive.
bool generateSignal(const GeneratorSpec& description, WavAudio& out);
