#pragma once
// The rates and channel counts vocari-dsp runs, the same for a generated
// signal and for a WAV file, whatever its header claims: the rates audio
// hardware runs at, and as many channels as a device of many outputs has.
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 384000;
constexpr int kMaxChannels = 32;
