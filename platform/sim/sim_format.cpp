/*
 * Converts FormatSpec to wave-format structures and back, and decides which formats streams can
 * carry. formatFromWave checks only that a structure is consistent, while streamableFormat applies
 * narrower limits, so passing the first does not imply the second: 16-bit float parses but cannot
 * be streamed. toWaveFormat always fills the extensible structure, and allocWaveFormat copies as
 * much of it as the format uses.
 */
#include "platform/sim/sim_format.h"

#include <cstring>

#include "platform/win/com.h"

namespace {
DWORD defaultChannelMask(uint16_t channels) {
    if (channels == 1) return SPEAKER_FRONT_CENTER;
    if (channels == 2) return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    // Sets the lowest bit per channel, so 6 channels give 0x3F. Shifting a 32-bit value by 32 is
    // undefined, hence the separate case.
    return channels >= 32 ? 0xFFFFFFFFu : ((1u << channels) - 1);
}
}  // namespace

WAVEFORMATEXTENSIBLE toWaveFormat(const FormatSpec& f) {
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = f.extensible ? WAVE_FORMAT_EXTENSIBLE : (f.isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    w.Format.nChannels = f.channels;
    w.Format.nSamplesPerSec = f.rate;
    w.Format.nBlockAlign = f.blockAlign();
    w.Format.nAvgBytesPerSec = f.rate * f.blockAlign();
    w.Format.wBitsPerSample = f.bits;
    w.Format.cbSize = f.extensible ? 22 : 0;
    if (f.extensible) {
        w.Samples.wValidBitsPerSample = f.effectiveValidBits();
        w.dwChannelMask = defaultChannelMask(f.channels);
        w.SubFormat = f.isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    }
    return w;
}

bool formatFromWave(const WAVEFORMATEX* w, FormatSpec& out) {
    if (!w || w->nChannels == 0 || w->nSamplesPerSec == 0 || w->wBitsPerSample == 0 || w->wBitsPerSample % 8) return false;
    // The frame size must match the channels and container: 2 channels of 24 bits need 2 * 3 = 6.
    if (w->nBlockAlign != w->nChannels * (w->wBitsPerSample / 8)) return false;
    FormatSpec f;
    f.rate = w->nSamplesPerSec;
    f.channels = w->nChannels;
    f.bits = w->wBitsPerSample;
    f.validBits = 0;
    if (w->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The cast below reads fields past WAVEFORMATEX, so the caller must declare at least those
        // 22 extra bytes first.
        if (w->cbSize < 22) return false;
        const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(w);
        f.extensible = true;
        f.validBits = x->Samples.wValidBitsPerSample;
        if (x->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) f.isFloat = true;
        else if (x->SubFormat == KSDATAFORMAT_SUBTYPE_PCM) f.isFloat = false;
        else return false;
    } else if (w->wFormatTag == WAVE_FORMAT_IEEE_FLOAT || w->wFormatTag == WAVE_FORMAT_PCM) {
        f.extensible = false;
        f.isFloat = w->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    } else {
        return false;
    }
    // Full valid bits are stored as 0, so equal formats also compare equal under the memberwise
    // operator==.
    if (f.validBits == f.bits) f.validBits = 0;
    out = f;
    return true;
}

bool streamableFormat(const FormatSpec& f) {
    if (f.channels < 1 || f.channels > kMaxStreamChannels || f.rate < kMinStreamRate || f.rate > kMaxStreamRate) return false;
    if (f.isFloat) return f.bits == 32 && f.effectiveValidBits() == 32;
    return f.bits == 16 || f.bits == 24 || f.bits == 32;
}

WAVEFORMATEX* allocWaveFormat(const FormatSpec& f) {
    WAVEFORMATEXTENSIBLE w = toWaveFormat(f);
    // WAVEFORMATEX is the leading member of the extensible structure, so copying the shorter size
    // yields a complete plain header.
    size_t size = f.extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
    auto* out = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(size));
    std::memcpy(out, &w, size);
    return out;
}

std::string describeFormat(const FormatSpec& f) {
    std::string s = std::to_string(f.rate) + " Hz " + std::to_string(f.channels) + " ch ";
    s += f.isFloat ? "float" : "pcm";
    s += std::to_string(f.bits);
    if (f.validBits && f.validBits != f.bits) s += "(" + std::to_string(f.validBits) + " valid)";
    return s;
}
