/*
 * Generates the signals a simulated capture endpoint records: silence, a sine, noise, a gliding
 * voice-like tone or a looped WAV. makeAudioSource picks the implementation from the description's
 * type and returns a const object, whose fill derives samples from the absolute frame position
 * with no running phase, cursor or random state. Calls may therefore overlap, repeat or come out
 * of order and still agree. WAV data is read and converted up front, so its fill just indexes
 * memory.
 */
#include "platform/sim/audio_source.h"

#include <array>
#include <cmath>
#include <vector>

#include "platform/sim/frame_converter.h"
#include "platform/sim/sine_table.h"
#include "platform/sim/wav_file.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

class SilenceSource final : public AudioSource {
public:
    explicit SilenceSource(uint16_t ch) : channels(ch) {}
    void fill(uint64_t, float* out, uint32_t frames) const override {
        std::fill(out, out + size_t(frames) * channels, 0.0f);
    }
    bool silent() const override { return true; }

private:
    uint16_t channels;
};

class SineSource final : public AudioSource {
public:
    SineSource(const FormatSpec& f, double freq, double lvl) : channels(f.channels), rate(f.rate), frequency(freq), level(lvl) {}
    void fill(uint64_t position, float* out, uint32_t frames) const override {
        const SineTable& table = SineTable::instance();
        for (uint32_t i = 0; i < frames; ++i) {
            // Taken from the absolute position, so no rounding error accumulates between calls. At
            // 48000 Hz a 1000 Hz tone reaches 0.25 cycles at frame 12, the crest of the sine.
            double cycles = static_cast<double>(position + i) * frequency / rate;
            float s = static_cast<float>(level) * table.at(cycles);
            for (uint16_t c = 0; c < channels; ++c) *out++ = s;
        }
    }

private:
    uint16_t channels;
    uint32_t rate;
    double frequency, level;
};

class NoiseSource final : public AudioSource {
public:
    NoiseSource(const FormatSpec& f, double lvl) : channels(f.channels), level(lvl) {}
    void fill(uint64_t position, float* out, uint32_t frames) const override {
        for (uint32_t i = 0; i < frames; ++i)
            for (uint16_t c = 0; c < channels; ++c) {
                // Frames sit eight inputs apart, which keeps channels 0 to 7 distinct: before the
                // constant is added, frame 5 channel 1 gives 41 and frame 6 channel 0 gives 48. A
                // ninth channel would repeat channel 0 of the next frame.
                uint64_t z = (position + i) * 8 + c + 0x9E3779B97F4A7C15ull;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                // After this last mixing step the top 53 bits fit a double exactly: 0 maps to -1
                // and the largest value to just under 1, before scaling by level.
                z ^= z >> 31;
                *out++ = static_cast<float>(level * ((z >> 11) * (2.0 / 9007199254740992.0) - 1.0));
            }
    }

private:
    uint16_t channels;
    double level;
};

// A voice-like test signal: a glottal-ish harmonic series whose pitch glides
// (two slow sinusoidal modulations, so the phase has a closed form and the
// signal stays a pure function of position) shaped by three formants that
// move through the vowels a, i, u.
class VoicedSource final : public AudioSource {
public:
    VoicedSource(const FormatSpec& f, double lvl) : channels(f.channels), rate(f.rate), level(lvl) {}
    void fill(uint64_t position, float* out, uint32_t frames) const override {
        const SineTable& table = SineTable::instance();
        std::array<float, kMaxHarmonics> amp{};
        float s1[kBlock], s2[kBlock], cos2[kBlock], acc[kBlock];
        for (uint32_t i = 0; i < frames;) {
            // Amplitudes, phase and pitch are taken once per block of positions
            // (the phase advancing at the block's pitch inside it), so a period
            // split anywhere still gives the same samples.
            uint64_t at = position + i;
            uint64_t blockStart = at - at % kBlock;
            // Stops at the end of the block or of the request, whichever is nearer. For position
            // 40 and 100 frames the block starts at 32, so the first pass yields 24 frames and the
            // next starts at 64.
            uint32_t n = std::min<uint32_t>(frames - i, static_cast<uint32_t>(blockStart + kBlock - at));
            double t = static_cast<double>(blockStart) / rate;
            int harmonics = amplitudes(t, amp);
            double phase0 = cyclesAt(t), f0 = f0At(t);
            for (uint32_t j = 0; j < n; ++j) {
                double phase = phase0 + static_cast<double>(at - blockStart + j) * f0 / rate;
                // floor, unlike truncation, also folds negative phases into one cycle. At time 0
                // the phase is about -15.12, its floor -16 and the fraction about 0.88.
                float frac = static_cast<float>(phase - std::floor(phase));
                float quarter = frac + 0.25f;
                if (quarter >= 1.0f) quarter -= 1.0f;
                s1[j] = table.atUnit(frac);
                // The recurrence starts from sin(0) = 0 and sin(x); the cosine it needs is the
                // sine a quarter cycle ahead.
                s2[j] = 0.0f;
                cos2[j] = 2.0f * table.atUnit(quarter);
                acc[j] = amp[0] * s1[j];
            }
            // sin(k x) by the Chebyshev recurrence, frames side by side so it vectorises.
            for (int k = 1; k < harmonics; ++k) {
                const float a = amp[k];
                for (uint32_t j = 0; j < n; ++j) {
                    float next = cos2[j] * s1[j] - s2[j];
                    s2[j] = s1[j];
                    s1[j] = next;
                    acc[j] += a * next;
                }
            }
            for (uint32_t j = 0; j < n; ++j)
                for (uint16_t c = 0; c < channels; ++c) *out++ = acc[j];
            i += n;
        }
    }

private:
    static constexpr int kMaxHarmonics = 40;
    static constexpr uint32_t kBlock = 32;
    static constexpr double kF0 = 135.0, kDepth1 = 30.0, kRate1 = 0.7, kDepth2 = 12.0, kRate2 = 0.23;

    static double f0At(double t) {
        return kF0 + kDepth1 * std::sin(kTwoPi * kRate1 * t) + kDepth2 * std::sin(kTwoPi * kRate2 * t);
    }
    // Integral of f0: the fundamental's phase in cycles.
    static double cyclesAt(double t) {
        // The constant of integration is dropped, since a fixed phase offset does not change the
        // pitch. A change to f0At must be mirrored here, or the phase will jump at block
        // boundaries.
        return kF0 * t - kDepth1 / (kTwoPi * kRate1) * std::cos(kTwoPi * kRate1 * t) -
               kDepth2 / (kTwoPi * kRate2) * std::cos(kTwoPi * kRate2 * t);
    }
    int amplitudes(double t, std::array<float, kMaxHarmonics>& amp) const {
        static const double vowels[3][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}};
        static const double gains[3] = {1.0, 0.5, 0.25};
        static const double widths[3] = {90, 110, 160};
        // A glide between two vowels lasts 1.5 s. At t = 2 the cycle is 1.33, so a is 1, x is 0.33
        // and w is 0.25, and the first formant is 270 * 0.75 + 300 * 0.25 = 277.5 Hz.
        double cycle = std::fmod(t / 1.5, 3.0);
        int a = static_cast<int>(cycle);
        double x = cycle - a;
        double w = 0.5 - 0.5 * std::cos(3.141592653589793 * x);
        double f0 = f0At(t);
        // Harmonics stop at 4000 Hz or 0.45 of the rate, which is below the Nyquist limit. At f0 =
        // 135 Hz and a 48000 Hz rate that gives 29.
        int count = std::min(kMaxHarmonics, static_cast<int>(std::min(4000.0, rate * 0.45) / f0));
        double norm = 0.0;
        for (int k = 0; k < count; ++k) {
            double h = f0 * (k + 1), g = 0.0;
            for (int j = 0; j < 3; ++j) {
                double fj = vowels[a][j] * (1 - w) + vowels[(a + 1) % 3][j] * w;
                double d = (h - fj) / widths[j];
                g += gains[j] / (1.0 + d * d);
            }
            amp[k] = static_cast<float>(g);
            norm += g;
        }
        // Dividing by the sum makes the amplitudes add up to level, so harmonics that peak
        // together do not exceed it. A zero sum gives silence, not a division by zero.
        float scale = norm > 0 ? static_cast<float>(level / norm) : 0.0f;
        for (int k = 0; k < count; ++k) amp[k] *= scale;
        return count;
    }
    uint16_t channels;
    uint32_t rate;
    double level;
};

class WavSource final : public AudioSource {
public:
    WavSource(std::vector<float> s, uint16_t ch) : samples(std::move(s)), channels(ch) {}
    void fill(uint64_t position, float* out, uint32_t frames) const override {
        // Looping by frame needs at least one frame; loadWavSource refuses to build an empty clip.
        // With 1000 stereo frames, position 2500 reads frame 500, at index 1000.
        size_t total = samples.size() / channels;
        for (uint32_t i = 0; i < frames; ++i) {
            size_t at = static_cast<size_t>((position + i) % total) * channels;
            for (uint16_t c = 0; c < channels; ++c) *out++ = samples[at + c];
        }
    }

private:
    std::vector<float> samples;
    uint16_t channels;
};

std::shared_ptr<const AudioSource> loadWavSource(const SourceSpec& description, const FormatSpec& mix, std::string& error) {
    WavData wav;
    if (!readWav(description.path, wav, error)) return nullptr;
    if (wav.frames() == 0) {
        error = description.path + " holds no audio";
        return nullptr;
    }
    FrameConverter conv(wav.channels, wav.rate, mix.channels, mix.rate);
    std::vector<float> out(FrameConverter::maxOutput(wav.frames(), wav.rate, mix.rate) * mix.channels);
    uint32_t produced = conv.push(wav.samples.data(), static_cast<uint32_t>(wav.frames()), out.data(),
                                  static_cast<uint32_t>(out.size() / mix.channels));
    if (produced == 0) {
        error = description.path + " is too short";
        return nullptr;
    }
    // The buffer was sized for an upper bound; cutting it to what was produced keeps trailing
    // zeros out of the loop.
    out.resize(size_t(produced) * mix.channels);
    return std::make_shared<WavSource>(std::move(out), mix.channels);
}

}  // namespace

std::shared_ptr<const AudioSource> makeAudioSource(const SourceSpec& description, const FormatSpec& mix, std::string& error) {
    if (description.type == "silence") return std::make_shared<SilenceSource>(mix.channels);
    if (description.type == "sine") return std::make_shared<SineSource>(mix, description.frequency, description.level);
    if (description.type == "noise") return std::make_shared<NoiseSource>(mix, description.level);
    if (description.type == "voiced") return std::make_shared<VoicedSource>(mix, description.level);
    if (description.type == "wav") return loadWavSource(description, mix, error);
    error = "unknown source type " + description.type;
    return nullptr;
}
