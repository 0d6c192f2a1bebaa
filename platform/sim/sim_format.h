#pragma once
// Sample formats of simulated endpoints and streams, and their conversion to
// and from the wave-format structures callers pass.
#include <cstdint>
#include <string>

#include "platform/win/wave_format.h"

struct FormatSpec {
    uint32_t rate = 48000;
    uint16_t channels = 2;
    uint16_t bits = 32;       // container bits per sample
    uint16_t validBits = 0;   // 0: same as bits
    bool isFloat = true;
    bool extensible = true;   // WAVEFORMATEXTENSIBLE (40 bytes) or WAVEFORMATEX (18 bytes)

    bool operator==(const FormatSpec&) const = default;

    uint16_t blockAlign() const { return static_cast<uint16_t>(channels * (bits / 8)); }
    uint16_t effectiveValidBits() const { return validBits ? validBits : bits; }
    // Same samples on the wire: rate, channels, container, valid bits, float or PCM.
    bool sameSamples(const FormatSpec& o) const {
        return rate == o.rate && channels == o.channels && bits == o.bits &&
               effectiveValidBits() == o.effectiveValidBits() && isFloat == o.isFloat;
    }
};

WAVEFORMATEXTENSIBLE toWaveFormat(const FormatSpec& f);
// Reads a caller's format; false when it is malformed or not PCM/float.
bool formatFromWave(const WAVEFORMATEX* w, FormatSpec& out);
// The rates and channel counts streams of the simulated machine carry.
constexpr uint32_t kMinStreamRate = 8000;
constexpr uint32_t kMaxStreamRate = 384000;
constexpr uint16_t kMaxStreamChannels = 8;
// True for the sample kinds streams can carry: float32, or int16/int24/int32 PCM.
bool streamableFormat(const FormatSpec& f);
// A CoTaskMemAlloc'd copy, as GetMixFormat hands it out.
WAVEFORMATEX* allocWaveFormat(const FormatSpec& f);
// "48000 Hz 2 ch float32" style text for listings and the call log.
std::string describeFormat(const FormatSpec& f);
