#include "tools/vocari_dsp/wav_file.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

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

}  // namespace

bool readWav(const std::string& path, WavAudio& out, std::string& error) {
    // A folder opens as a stream whose first read throws. Anything else that
    // reads as a stream is taken, a pipe such as /dev/stdin among them.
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
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
        error = path + " is not a WAV file";
        return false;
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    size_t pos = 12;
    while (pos + 8 <= data.size()) {
        const uint32_t size = u32(&data[pos + 4]);
        const size_t body = pos + 8;
        const size_t avail = data.size() - body;
        const size_t len = size < avail ? size : avail;
        if (std::memcmp(&data[pos], "fmt ", 4) == 0 && len >= 16) {
            format = u16(&data[body]);
            channels = u16(&data[body + 2]);
            rate = u32(&data[body + 4]);
            bits = u16(&data[body + 14]);
            if (format == kFormatExtensible && len >= 26) format = u16(&data[body + 24]);
            haveFormat = true;
        } else if (std::memcmp(&data[pos], "data", 4) == 0) {
            if (!haveFormat) break;
            const bool isFloat = format == kFormatFloat && bits == 32;
            const bool isPcm16 = format == kFormatPcm && bits == 16;
            if (!isFloat && !isPcm16) {
                error = path + ": only 16-bit PCM and 32-bit float WAV files are read";
                return false;
            }
            if (!formatRunnable(path, rate, channels, error)) return false;
            const size_t width = isFloat ? 4 : 2;
            const size_t count = len / width / channels * channels;
            out.sampleRate = int(rate);
            out.channels = channels;
            out.floatSamples = isFloat;
            out.samples.resize(count);
            for (size_t i = 0; i < count; ++i) {
                const unsigned char* p = &data[body + i * width];
                if (isFloat) {
                    const uint32_t bitsValue = u32(p);
                    std::memcpy(&out.samples[i], &bitsValue, 4);
                } else {
                    out.samples[i] = float(int16_t(u16(p))) / 32768.0f;
                }
            }
            return true;
        }
        pos = body + size + (size & 1u);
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
    std::ofstream outFile(path, std::ios::binary);
    if (!outFile.write(s.data(), std::streamsize(s.size()))) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}
