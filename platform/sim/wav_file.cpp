/*
 * Reads WAV files into interleaved floats and writes float32 files that can grow. readWav loads
 * the whole file, walks its chunks and only then decodes the samples. WavWriter begins with a
 * header for zero frames, appends samples while counting their bytes, and patches the sizes in
 * place, so updateHeader depends on the offsets laid out by floatWavHeader. The lock taken in open
 * is held until close.
 */
#include "platform/sim/wav_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

uint32_t u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Integers are divided by half their range, so the lowest value gives exactly -1 and the highest
// stays just below 1; 8-bit samples are unsigned, with 128 as silence. The float case reads 4
// bytes, which holds because readWav accepts float only with 32 bits.
float decodeSample(const unsigned char* p, uint16_t bits, bool isFloat) {
    if (isFloat) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    switch (bits) {
        case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
        case 16: return static_cast<int16_t>(u16(p)) / 32768.0f;
        case 24: {
            // The bytes fill the top 24 bits and are shifted back down to spread the sign: FF FF
            // FF becomes 0xFFFFFF00 and then -1, not 16777215.
            int32_t v = static_cast<int32_t>((p[0] << 8) | (p[1] << 16) | (uint32_t(p[2]) << 24)) >> 8;
            return static_cast<float>(v / 8388608.0);
        }
        default: return static_cast<float>(static_cast<int32_t>(u32(p)) / 2147483648.0);
    }
}

}  // namespace

bool readWav(const std::string& path, WavData& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4)) {
        error = path + " is not a WAV file";
        return false;
    }
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        uint32_t size = u32(&bytes[pos + 4]);
        size_t body = pos + 8;
        // A chunk that claims more bytes than the file has left is cut to what is there.
        size_t avail = std::min<size_t>(size, bytes.size() - body);
        if (!std::memcmp(&bytes[pos], "fmt ", 4) && avail >= 16) {
            tag = u16(&bytes[body]);
            channels = u16(&bytes[body + 2]);
            rate = u32(&bytes[body + 4]);
            bits = u16(&bytes[body + 14]);
            // The extensible format keeps the actual format code in the first two bytes of its
            // subformat GUID, 24 bytes into the chunk.
            if (tag == 0xFFFE && avail >= 40) tag = u16(&bytes[body + 24]);
        } else if (!std::memcmp(&bytes[pos], "data", 4)) {
            data = &bytes[body];
            dataSize = avail;
        }
        // Chunks are padded to even length, so a size of 5 advances by 6. The claimed size is
        // used, not the cut one, so an overlong chunk ends the walk.
        pos = body + size + (size & 1);
    }
    bool isFloat = tag == 3;
    // Checked after the walk, once both chunks have been seen. Nothing has been written to out
    // yet, so a refused file leaves it as it was.
    if (!data || channels == 0 || rate == 0 || !(tag == 1 || (isFloat && bits == 32)) ||
        !(bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
        error = path + ": unsupported WAV format";
        return false;
    }
    size_t bytesPerSample = bits / 8;
    // Drops a partial frame at the end: 4103 bytes of 16-bit stereo are 2051 samples, of which
    // 2050 are kept.
    size_t count = dataSize / bytesPerSample / channels * channels;
    out.rate = rate;
    out.channels = channels;
    out.samples.resize(count);
    for (size_t i = 0; i < count; ++i) out.samples[i] = decodeSample(data + i * bytesPerSample, bits, isFloat);
    return true;
}

// Float WAV header: RIFF, an 18-byte fmt chunk (cbSize 0), a fact chunk with
// the frame count, then data. Sizes are patched by updateHeader.
constexpr long kFactCountOffset = 46;
constexpr long kDataSizeOffset = 54;
constexpr uint32_t kHeaderBytes = 58;

std::string floatWavHeader(uint32_t rate, uint16_t channels, uint64_t frames) {
    // Capped so that header and data together fit a 32-bit size. The RIFF size below leaves out
    // its own first 8 bytes: 100 stereo frames give 800 data bytes and 850 there.
    const uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(frames * channels * 4, 0xFFFFFFFFu - kHeaderBytes));
    unsigned char h[kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, data + kHeaderBytes - 8);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 18);
    put16(h + 20, 3);
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 4);
    put16(h + 32, static_cast<uint16_t>(channels * 4));
    put16(h + 34, 32);
    put16(h + 36, 0);
    std::memcpy(h + 38, "fact", 4);
    put32(h + 42, 4);
    put32(h + kFactCountOffset, channels ? data / (4u * channels) : 0);
    std::memcpy(h + 50, "data", 4);
    put32(h + kDataSizeOffset, data);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

bool WavWriter::open(const std::string& path, uint32_t rate, uint16_t ch) {
    close();
    // Every process that loads the machine runs its own endpoints: the first to
    // open a tap keeps it (an flock), so two writers never interleave one file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The file is emptied only once the lock is held; O_TRUNC in the open call would wipe a tap
    // another process is still writing. LOCK_NB makes a second writer fail at once instead of
    // waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    file = fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        return false;
    }
    filePath = path;
    channels = ch;
    dataBytes = 0;
    const std::string header = floatWavHeader(rate, ch, 0);
    std::fwrite(header.data(), 1, header.size(), file);
    updateHeader();
    return true;
}

void WavWriter::write(const float* samples, size_t frames) {
    if (!file) return;
    size_t n = frames * channels;
    std::fwrite(samples, sizeof(float), n, file);
    dataBytes += n * sizeof(float);
}

void WavWriter::updateHeader() {
    if (!file) return;
    uint32_t data = static_cast<uint32_t>(std::min<uint64_t>(dataBytes, 0xFFFFFFFFu - kHeaderBytes));
    unsigned char b[4];
    // Restored after the patches; otherwise the next write would land on the samples right behind
    // the header.
    long end = std::ftell(file);
    put32(b, data + kHeaderBytes - 8);
    std::fseek(file, 4, SEEK_SET);
    std::fwrite(b, 1, 4, file);
    put32(b, channels ? data / (4u * channels) : 0);
    std::fseek(file, kFactCountOffset, SEEK_SET);
    std::fwrite(b, 1, 4, file);
    put32(b, data);
    std::fseek(file, kDataSizeOffset, SEEK_SET);
    std::fwrite(b, 1, 4, file);
    std::fseek(file, end, SEEK_SET);
    std::fflush(file);
}

void WavWriter::close() {
    if (!file) return;
    // Must come before fclose, which closes the descriptor and with it gives up the lock.
    updateHeader();
    std::fclose(file);
    file = nullptr;
}
