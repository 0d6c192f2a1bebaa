#pragma once
// The rates, channel counts and lengths vocari-dsp runs, the same for a
// generated signal and for a WAV file, whatever its header claims: the rates
// audio hardware runs at, as many channels as a device of many outputs has,
// and at most an hour of 48 kHz stereo in samples (frames times channels),
// which one WAV file of 32-bit floats still holds.
#include <cstdint>

constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 384000;
constexpr int kMaxChannels = 32;
constexpr double kMaxSeconds = 3600;
constexpr uint64_t kMaxSamples = uint64_t(kMaxSeconds) * 48000 * 2;
