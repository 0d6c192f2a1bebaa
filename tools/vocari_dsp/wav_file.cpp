#include "tools/vocari_dsp/wav_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "common/atomic_file.h"
#include "tools/vocari_dsp/audio_limits.h"

namespace {

uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

void put16(std::string& s, uint16_t v) {
    s += char(v & 0xff);
    s += char(v >> 8);
}
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The most of a fmt chunk that is looked at: an extensible format's tag lies within.
constexpr size_t kFormatBytesRead = 40;
// Bytes of a data chunk read at a time: whole samples of either width.
constexpr size_t kReadBlockBytes = 1 << 16;

// The header's rate and channel count, held to what a generated signal may
// have: a rate far outside them left the nodes' timing meaningless, and the
// count sizes the chains the file runs through.
bool formatRunnable(const std::string& path, uint32_t rate, uint16_t channels, std::string& error) {
    if (rate < uint32_t(kMinSampleRate) || rate > uint32_t(kMaxSampleRate)) {
        error = path + " is at " + std::to_string(rate) + " Hz: vocari-dsp takes a rate from " +
                std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz";
        return false;
    }
    if (channels < 1 || channels > kMaxChannels) {
        error = path + " has " + std::to_string(channels) + " channels: vocari-dsp takes a channel count from 1 to " +
                std::to_string(kMaxChannels);
        return false;
    }
    return true;
}

struct WavFormat {
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
};

// The fields of a fmt chunk's first `len` bytes (at least 16).
WavFormat formatOf(const unsigned char* body, size_t len) {
    WavFormat format;
    format.tag = u16(body);
    format.channels = u16(body + 2);
    format.rate = u32(body + 4);
    format.bits = u16(body + 14);
    if (format.tag == kFormatExtensible && len >= 26) format.tag = u16(body + 24);
    return format;
}

size_t readBytes(std::istream& in, unsigned char* to, size_t count) {
    in.read(reinterpret_cast<char*>(to), std::streamsize(count));
    return size_t(in.gcount());
}

bool skipBytes(std::istream& in, uint64_t count) {
    in.ignore(std::streamsize(count));
    return uint64_t(in.gcount()) == count;
}

// Up to `wanted` samples of the stream, fewer where it ends; they grow with
// what the stream holds, not with what a header claims.
void readSampleBlocks(std::istream& in, uint64_t wanted, bool isFloat, std::vector<float>& samples) {
    const size_t width = isFloat ? 4 : 2;
    std::vector<unsigned char> block(kReadBlockBytes);
    samples.clear();
    while (samples.size() < wanted) {
        const size_t asked = size_t(std::min<uint64_t>(wanted - samples.size(), block.size() / width));
        const size_t got = readBytes(in, block.data(), asked * width) / width;
        const size_t at = samples.size();
        samples.resize(at + got);
        for (size_t i = 0; i < got; ++i) {
            const unsigned char* p = &block[i * width];
            if (isFloat) {
                const uint32_t bits = u32(p);
                std::memcpy(&samples[at + i], &bits, 4);
            } else {
                samples[at + i] = float(int16_t(u16(p))) / 32768.0f;
            }
        }
        if (got < asked) return;
    }
}

// The data chunk's samples, read by the size its header gives and never past
// the longest input vocari-dsp takes.
bool readSamples(std::istream& in, const std::string& path, const WavFormat& format, uint32_t size, WavAudio& out,
                 std::string& error) {
    const bool isFloat = format.tag == kFormatFloat && format.bits == 32;
    const bool isPcm16 = format.tag == kFormatPcm && format.bits == 16;
    if (!isFloat && !isPcm16) {
        error = path + ": only 16-bit PCM and 32-bit float WAV files are read";
        return false;
    }
    if (!formatRunnable(path, format.rate, format.channels, error)) return false;
    const size_t width = isFloat ? 4 : 2;
    const uint64_t claimed = size / width;
    out.sampleRate = int(format.rate);
    out.channels = format.channels;
    out.floatSamples = isFloat;
    out.framesClaimed = claimed / format.channels;
    readSampleBlocks(in, std::min(claimed, kMaxSamples), isFloat, out.samples);
    if (out.samples.size() == kMaxSamples && claimed > kMaxSamples && in.peek() != std::char_traits<char>::eof()) {
        error = path + " holds more than " + std::to_string(kMaxSamples) +
                " samples: vocari-dsp reads at most an hour of 48 kHz stereo";
        return false;
    }
    out.samples.resize(out.frames() * size_t(format.channels));
    return true;
}

}  // namespace

bool readWav(const std::string& path, WavAudio& out, std::string& error) {
    // A folder opens as a stream whose first read throws. Anything else that
    // reads as a stream is taken, a pipe such as /dev/stdin among them: it is
    // read chunk by chunk, so an endless one that is no WAV file is refused
    // after its first bytes.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "cannot read " + path + ": a folder, not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    unsigned char riff[12];
    if (readBytes(in, riff, sizeof riff) < sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        error = path + " is not a WAV file";
        return false;
    }
    WavFormat format;
    bool haveFormat = false;
    unsigned char header[8];
    while (readBytes(in, header, sizeof header) == sizeof header) {
        const uint32_t size = u32(header + 4);
        const uint64_t padded = uint64_t(size) + (size & 1u);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            unsigned char body[kFormatBytesRead] = {};
            const size_t len = readBytes(in, body, std::min<size_t>(size, sizeof body));
            if (len >= 16) {
                format = formatOf(body, len);
                haveFormat = true;
            }
            if (!skipBytes(in, padded - len)) break;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!haveFormat) break;
            return readSamples(in, path, format, size, out, error);
        } else if (!skipBytes(in, padded)) {
            break;
        }
    }
    error = path + " has no usable fmt and data chunks";
    return false;
}

bool writeWav(const std::string& path, const WavAudio& audio, std::string& error) {
    const uint16_t width = audio.floatSamples ? 4 : 2;
    if (audio.samples.size() * width > 0xFFFFFFFFull - 44) {
        error = path + ": too long for a WAV file";
        return false;
    }
    const uint32_t dataBytes = uint32_t(audio.samples.size() * width);
    std::string s;
    s.reserve(44 + dataBytes);
    s += "RIFF";
    put32(s, 36 + dataBytes);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, audio.floatSamples ? kFormatFloat : kFormatPcm);
    put16(s, uint16_t(audio.channels));
    put32(s, uint32_t(audio.sampleRate));
    put32(s, uint32_t(audio.sampleRate) * audio.channels * width);
    put16(s, uint16_t(audio.channels * width));
    put16(s, uint16_t(width * 8));
    s += "data";
    put32(s, dataBytes);
    for (float v : audio.samples) {
        if (audio.floatSamples) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            put32(s, bits);
        } else {
            const float x = std::isfinite(v) ? v : 0.0f;
            const float scaled = std::nearbyint(std::fmax(-32768.0f, std::fmin(32767.0f, x * 32768.0f)));
            put16(s, uint16_t(int16_t(scaled)));
        }
    }
    if (std::string reason; !writeFileAtomically(path, s, reason)) {
        error = "cannot write " + path + ": " + reason;
        return false;
    }
    return true;
}
